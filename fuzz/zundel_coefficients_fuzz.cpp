// Fuzz target: the reader of the Zundel surfaces' coefficient files.
//
// Input: byte 0 chooses the surface (even: energy, odd: dipole); the rest is the text of its
// coefficient file. A text the reader refuses ends the run with status 2 (an rt::RunEnd); anything
// else that escapes, a sanitizer report or a crash is a finding.
//
// The reader takes its text from a file of a fixed name in the working directory, so each input
// is written to that file in a private scratch directory, made the working directory for the read
// only. read_coefficient_text is the one place that knows this.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pes/zundel.hpp"
#include "runtime/stop.hpp"

namespace {

enum class Surface { energy, dipole };

// A scratch directory of this process, removed at exit.
class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zundel-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a directory the working directory until it goes out of scope (also when the read throws).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path) : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (previous_ < 0 || chdir(path.c_str()) != 0) std::abort();
    }
    ~WorkingDirectory() {
        if (fchdir(previous_) != 0) std::abort();
        close(previous_);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    int previous_;
};

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
}

// Reads `text` as the coefficient file of the surface.
void read_coefficient_text(std::string_view text, Surface surface) {
    static const Scratch scratch;
    const char* name = surface == Surface::energy ? zundel_energy_file : zundel_dipole_file;
    write_file(scratch.path() / name, text);
    const WorkingDirectory inside(scratch.path());
    if (surface == Surface::energy)
        prezundelpot();
    else
        prezundeldip();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    const Surface surface = data[0] % 2 == 0 ? Surface::energy : Surface::dipole;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        read_coefficient_text(text, surface);
    } catch (const rt::RunEnd& end) {
        if (end.status != rt::exit_runtime_error) __builtin_trap();
    }
    return 0;
}
