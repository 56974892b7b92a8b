// A printer's IPP answer as the program decodes it (RFC 8010): the attribute walk of _parse, which must
// never read past the input, and the debug rendering of what it decoded. Failures are the decoder's
// own errors (IppError for an empty answer, IppDecodeError for one cut inside an attribute).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printing/ipp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrel::printing;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        IppResponse response = _parse(input);
        (void)_describe_attributes(response.attributes);
        for (const auto& [name, values] : response.attributes.entries())
            if (!response.attributes.find(name) || values.empty()) __builtin_trap();
    } catch (const IppDecodeError&) {
    } catch (const IppError&) {
    }
    return 0;
}
