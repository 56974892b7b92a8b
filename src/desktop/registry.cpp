/*
 * Supplies a null registry on builds for systems other than Windows.
 */
#include "desktop/registry.h"

namespace kestrel::desktop {

#ifndef _WIN32
std::shared_ptr<Registry> system_registry() {
    return nullptr;
}
#endif

}  // namespace kestrel::desktop
