#pragma once
// Can this printer print now, and if not, why, in Bulgarian words. On Windows the spooler's view of
// the printer, joined by what the printer itself reports over IPP when its IPP address is known; on
// other systems the local CUPS server over IPP.
//
// get_status never raises: what could not be read ends in the text "Неизвестно". No state is kept;
// any number of threads may call at once, each call opening its own printer handle or connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printing/lp_engine.h"
#include "printing/records.h"

namespace kestrel::status {

using printing::Printer;
using printing::PrinterStatus;

// An IPP printer-state-reasons keyword (without its suffix), its text, and whether it blocks printing.
struct ReasonText {
    std::string keyword;
    std::string text;
    bool blocks;
};
extern const std::vector<ReasonText> REASONS;

// A reported Windows PRINTER_STATUS bit, in the order its text is listed.
struct WinStatusBit {
    std::uint32_t bit;
    std::string text;
    bool blocks;
};
extern const std::vector<WinStatusBit> WIN_PRINTER;

// BUSY, PRINTING, PROCESSING, INITIALIZING, WARMING_UP: working without a problem.
inline constexpr std::uint32_t WIN_BUSY = 0x1C600;
#ifndef PRINTER_ATTRIBUTE_WORK_OFFLINE  // <winspool.h> defines it with the same value
inline constexpr std::uint32_t PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x400;
#endif

PrinterStatus get_status(const Printer& printer);
// One line: the problems, or the state's word followed by the warnings.
std::string describe(const PrinterStatus& status);
// The IPP address of a CUPS queue on this computer (the CUPS engine's, which names it for the spool handle).
using printing::cups_uri;

// The text of a reason keyword and whether it blocks printing.
std::pair<std::string, bool> _reason_info(std::string_view keyword);
// The status a printer reports over IPP (source not set); raises what the IPP client raises.
PrinterStatus _from_ipp(const std::string& uri);
// The status the Windows spooler reports for a printer; raises SpoolerError.
PrinterStatus _from_windows(const std::string& printer_name);

}  // namespace kestrel::status
