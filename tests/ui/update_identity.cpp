// The identity of the update session's test programs (velmo-kestrel-update-old and -new, see
// tests/CMakeLists.txt): the program's own code with a version and the test release key given when it
// is built, and the release service that the session starts on a port of its choosing, named in the
// file "release_service.url" of the data folder. Only these test programs read that file; the program
// has its service and key fixed when it is built (src/app/release_identity.cpp.in).
#include <fstream>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/release_identity.h"

namespace kestrel::app {
const std::string_view APP_VERSION = KESTREL_TEST_VERSION;
}  // namespace kestrel::app

namespace kestrel::app::build {

std::string release_url() {
    try {
        std::ifstream in(data_dir() / "release_service.url");
        std::string url;
        std::getline(in, url);
        return trim(url);
    } catch (const std::exception&) {
        return {};
    }
}

std::string release_key() {
    return KESTREL_TEST_RELEASE_KEY;
}

}  // namespace kestrel::app::build
