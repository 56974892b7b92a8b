// The Wine test program links the spooler paths of printing and status without libcurl (it has no
// mingw-w64 package here). IPP over HTTP is tested on Linux against a real IPP printer; in this
// program reaching it is a failure of the test, never a quiet success.
#include "printing/ipp.h"

namespace kestrel::printing {

IppResponse _post(std::string_view uri, std::string_view, const IppDocument&, std::chrono::milliseconds) {
    throw IppError("IPP over HTTP is not part of the Wine test program: " + std::string(uri));
}

bool port_open(const std::string&, int, std::chrono::milliseconds) { return false; }

}  // namespace kestrel::printing
