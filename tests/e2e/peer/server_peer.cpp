#include "server_peer.hpp"
