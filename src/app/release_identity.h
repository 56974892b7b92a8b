#pragma once
// What an executable tells the release service about itself: its version (APP_VERSION in appconfig.h),
// the release service's base URL and the public half of the release key.
//
// Each executable has exactly one definition of the three, chosen when it is linked: the program's
// come from release_identity.cpp.in, filled in from the build's cache variables, and cannot be changed
// afterwards; nothing reads them from a file, the environment or the command line. The update
// session's test programs link their own definitions instead (tests/ui/update_identity.cpp).
#include <string>

namespace kestrel::app::build {

// The release service's base URL; empty: no questions are asked.
std::string release_url();
// Base64 of the 32 raw bytes of the Ed25519 public key that releases are signed with.
std::string release_key();

}  // namespace kestrel::app::build
