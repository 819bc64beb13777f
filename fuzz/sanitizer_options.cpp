// Sanitizer settings of every fuzz target. As in the program, a refused allocation comes back to
// the code, which ends the run cleanly, instead of aborting. Allocations above 32 MB are refused:
// an input can carry positions for at most a few hundred atoms, and a count from the input that
// asks for more memory than that ends at once as an allocation failure instead of spending the
// fuzzer's time clearing hundreds of megabytes. Memory sized by the input but taken without the
// program's check (a throwing allocation) aborts above the limit, and so is a finding.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=32"; }
