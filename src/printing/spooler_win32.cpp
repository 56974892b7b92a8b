// The Win32 binding of the spooler interface: winspool, GDI and the registry, with UTF-8 at the edges.
#include "printing/spooler.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/fsutil.h"

namespace kestrel::printing {

namespace {

// A text field of a spooler structure, which may be null.
std::string narrow(const wchar_t* text) {
    // The result is a copy, so it stays valid after the structure's buffer is freed.
    return text ? app::utf8_text(text) : std::string();
}

// "{operation} не успя: {system text} ({code})" for the calling thread's last error.
[[noreturn]] void fail(const char* operation, DWORD code = GetLastError()) {
    // The default argument is evaluated in the caller, before anything in this body can change the
    // thread's last error. A call that relies on it must therefore come straight after the failed
    // Windows call, with no other system call between them.
    std::string text = app::windows_message(code);
    if (text.empty()) text = "системна грешка";
    throw SpoolerError(std::string(operation) + " не успя: " + text + " (" + std::to_string(code) + ")");
}

// The interface carries handles as plain integers so that it needs no Windows header. This undoes
// the cast made in open_printer, and dc_of does the same for create_dc.
HANDLE printer_of(PrinterHandle h) {
    return reinterpret_cast<HANDLE>(h);
}
HDC dc_of(DeviceContext dc) {
    return reinterpret_cast<HDC>(dc);
}

// Copies the whole structure as well as the named fields, so the result does not depend on the
// buffer `dm` points into.
DevMode devmode_from(const DEVMODEW* dm) {
    DevMode out;
    // The driver's private part lies directly behind the public one: a dmSize of 220 with a
    // dmDriverExtra of 1000 gives 1220 bytes to copy.
    std::size_t size = static_cast<std::size_t>(dm->dmSize) + dm->dmDriverExtra;
    auto* raw = reinterpret_cast<const std::uint8_t*>(dm);
    out.bytes.assign(raw, raw + size);
    out.fields = dm->dmFields;
    out.orientation = dm->dmOrientation;
    out.paper_size = dm->dmPaperSize;
    out.paper_length = dm->dmPaperLength;
    out.paper_width = dm->dmPaperWidth;
    out.color = dm->dmColor;
    out.duplex = dm->dmDuplex;
    return out;
}

// The DEVMODE buffer with the public fields written into it; room for at least `size` bytes.
std::vector<std::uint8_t> devmode_buffer(const DevMode& d, std::size_t size = 0) {
    // Starting from the stored bytes keeps the driver's private part and the public fields that
    // DevMode does not name.
    std::vector<std::uint8_t> buffer = d.bytes;
    // A DevMode filled in by hand has no bytes yet. It gets a zeroed structure with the version
    // and size a driver needs to read it; dmDriverExtra stays 0, meaning no private part.
    if (buffer.size() < sizeof(DEVMODEW)) {
        buffer.assign(sizeof(DEVMODEW), 0);
        auto* fresh = reinterpret_cast<DEVMODEW*>(buffer.data());
        fresh->dmSpecVersion = DM_SPECVERSION;
        fresh->dmSize = sizeof(DEVMODEW);
    }
    // Only grows the buffer, never cuts it. document_properties asks for the driver's size here
    // because the driver writes its answer back into the same memory.
    if (buffer.size() < size) buffer.resize(size, 0);
    auto* dm = reinterpret_cast<DEVMODEW*>(buffer.data());
    // dmFields tells the driver which of the members below count, so a value set without its bit
    // in `fields` may be ignored.
    dm->dmFields = d.fields;
    dm->dmOrientation = d.orientation;
    dm->dmPaperSize = d.paper_size;
    dm->dmPaperLength = d.paper_length;
    dm->dmPaperWidth = d.paper_width;
    dm->dmColor = d.color;
    dm->dmDuplex = d.duplex;
    return buffer;
}

// Asks twice, first for the type and the size in bytes, then for the data. A missing value,
// another type or a failed read all give "".
std::string registry_text(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // A registry string may be stored without its terminating null, so one more character is kept
    // as zero. A size of 10 bytes gives 5 + 1 = 6 characters, and the second query may fill only
    // the first 5.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    // Going through c_str() ends the text at the first null, which drops the spare character and
    // any stored terminator.
    return narrow(value.c_str());
}

// Gives 0 for a missing value, another type or data longer than a DWORD, so callers cannot tell a
// stored 0 from an absent one.
std::uint32_t registry_number(HKEY key, const wchar_t* name) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

// Holds no data members, so one object can serve several threads. Calls that return structures of
// varying size go twice to Windows: once without a buffer to learn the size, then again to fill
// one.
class Win32Spooler final : public Spooler {
  public:
    std::vector<SpoolerPrinter> enum_printers() override {
        DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, needed = 0, count = 0;
        // This call only has to set `needed`; its failure for want of a buffer is expected, so the
        // result is not looked at.
        EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
        // With no printers `needed` is 0; the single byte still gives the second call a real
        // pointer.
        std::vector<BYTE> buffer(needed ? needed : 1);
        if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) fail("EnumPrinters");
        // The text pointers in each entry point into `buffer` itself, so narrow() must copy them
        // before it is freed.
        auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
        std::vector<SpoolerPrinter> out;
        for (DWORD i = 0; i < count; ++i)
            out.push_back({narrow(info[i].pPrinterName), narrow(info[i].pComment), narrow(info[i].pPortName),
                           narrow(info[i].pDriverName)});
        return out;
    }

    std::optional<std::string> default_printer() override {
        DWORD size = 0;
        // The size comes back in characters, terminator included. It stays 0 when there is no
        // default printer.
        GetDefaultPrinterW(nullptr, &size);
        if (size == 0) return std::nullopt;
        std::wstring name(size, L'\0');
        if (!GetDefaultPrinterW(name.data(), &size)) return std::nullopt;
        return narrow(name.c_str());
    }

    // The caller owns the handle and must give it to close_printer once; OpenedPrinter does that
    // by itself.
    PrinterHandle open_printer(const std::string& name) override {
        HANDLE h = nullptr;
        // OpenPrinterW takes a writable string pointer, hence a local wide copy and not a
        // temporary's c_str().
        std::wstring w = app::wide_text(name);
        if (!OpenPrinterW(w.data(), &h, nullptr)) fail("OpenPrinter");
        return reinterpret_cast<PrinterHandle>(h);
    }

    void close_printer(PrinterHandle printer) override {
        if (!ClosePrinter(printer_of(printer))) fail("ClosePrinter");
    }

    SpoolerPrinterInfo get_printer(PrinterHandle printer) override {
        DWORD needed = 0;
        GetPrinterW(printer_of(printer), 2, nullptr, 0, &needed);
        // The sizing call fails even when all is well, but then it sets a size. A size of 0 means
        // another error, such as a bad handle, and the last error still belongs to that call.
        if (needed == 0) fail("GetPrinter");
        std::vector<BYTE> buffer(needed);
        if (!GetPrinterW(printer_of(printer), 2, buffer.data(), needed, &needed)) fail("GetPrinter");
        auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
        SpoolerPrinterInfo out;
        out.status = info->Status;
        out.attributes = info->Attributes;
        out.jobs = info->cJobs;
        // A printer may have no DEVMODE, and then `devmode` stays empty. Otherwise it is copied,
        // since the pointer leads into `buffer`.
        if (info->pDevMode) out.devmode = devmode_from(info->pDevMode);
        return out;
    }

    // Lets the driver merge the wanted settings with its own: `devmode` goes in, and what the
    // driver made of it comes back, private bytes included, ready for create_dc.
    void document_properties(PrinterHandle printer, const std::string& name, DevMode& devmode) override {
        std::wstring w = app::wide_text(name);
        // Mode 0 returns the size of the driver's full DEVMODE. An error gives a negative number,
        // and the buffer then keeps its own size.
        LONG size = DocumentPropertiesW(nullptr, printer_of(printer), w.data(), nullptr, nullptr, 0);
        auto buffer = devmode_buffer(devmode, size > 0 ? static_cast<std::size_t>(size) : 0);
        auto* dm = reinterpret_cast<DEVMODEW*>(buffer.data());
        DocumentPropertiesW(nullptr, printer_of(printer), w.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER);
        // Read back whatever the driver answered; if it refused and left the buffer alone, the
        // caller's settings return as they were sent.
        devmode = devmode_from(dm);
    }

    DeviceContext create_dc(const std::string& name, const DevMode* devmode) override {
        std::wstring w = app::wide_text(name);
        // Declared outside the condition because CreateDCW reads from it below. Without a devmode
        // the driver's defaults apply.
        std::vector<std::uint8_t> buffer;
        if (devmode) buffer = devmode_buffer(*devmode);
        HDC dc = CreateDCW(L"WINSPOOL", w.c_str(), nullptr,
                           devmode ? reinterpret_cast<const DEVMODEW*>(buffer.data()) : nullptr);
        if (!dc) fail("CreateDC");
        return reinterpret_cast<DeviceContext>(dc);
    }

    void delete_dc(DeviceContext dc) override {
        if (!DeleteDC(dc_of(dc))) fail("DeleteDC");
    }

    int get_device_caps(DeviceContext dc, int index) override { return GetDeviceCaps(dc_of(dc), index); }

    // Opens the document that the page calls work in: start_page and end_page around each page,
    // then end_doc, or abort_doc to give the job up.
    int start_doc(DeviceContext dc, const std::string& document_name) override {
        std::wstring w = app::wide_text(document_name);
        DOCINFOW info{};
        info.cbSize = sizeof info;
        info.lpszDocName = w.c_str();
        int job = StartDocW(dc_of(dc), &info);
        if (job <= 0) fail("StartDoc");
        return job;
    }

    void start_page(DeviceContext dc) override {
        if (StartPage(dc_of(dc)) <= 0) fail("StartPage");
    }
    void end_page(DeviceContext dc) override {
        if (EndPage(dc_of(dc)) <= 0) fail("EndPage");
    }
    void end_doc(DeviceContext dc) override {
        if (EndDoc(dc_of(dc)) <= 0) fail("EndDoc");
    }
    void abort_doc(DeviceContext dc) override {
        if (AbortDoc(dc_of(dc)) <= 0) fail("AbortDoc");
    }

    void draw_bitmap(DeviceContext dc, const RgbBitmap& bitmap, DeviceRect rect) override {
        // An empty picture draws nothing and is not an error.
        if (bitmap.width <= 0 || bitmap.height <= 0) return;
        // A DIB holds blue, green, red, with rows padded to four bytes.
        int row = (bitmap.width * 3 + 3) & ~3;
        // A width of 5 needs 15 bytes, and (15 + 3) & ~3 = 16; a width of 4 needs 12 and stays 12.
        // The padding bytes keep the zero they start with.
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(row) * bitmap.height);
        for (int y = 0; y < bitmap.height; ++y) {
            // The source advances by its own stride and the target by the padded row, as the two
            // can differ. The casts make the offsets size_t, so a large picture does not overflow
            // int.
            const std::uint8_t* src = bitmap.pixels + static_cast<std::size_t>(y) * bitmap.stride;
            std::uint8_t* dst = bits.data() + static_cast<std::size_t>(y) * row;
            for (int x = 0; x < bitmap.width; ++x) {
                dst[x * 3] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3];
            }
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = bitmap.width;
        info.bmiHeader.biHeight = -bitmap.height;  // rows top to bottom
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        SetStretchBltMode(dc_of(dc), HALFTONE);
        // GDI asks for the brush origin to be set again after HALFTONE is chosen, or the pattern
        // may be misaligned; keep this after the mode change.
        SetBrushOrgEx(dc_of(dc), 0, 0, nullptr);
        int lines =
            StretchDIBits(dc_of(dc), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0,
                          0, bitmap.width, bitmap.height, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY);
        // GDI_ERROR is an unsigned constant, so it is cast to match the signed line count.
        if (lines == 0 || lines == static_cast<int>(GDI_ERROR)) fail("StretchDIBits");
    }

    int start_doc_printer(PrinterHandle printer, const std::string& document_name) override {
        std::wstring name = app::wide_text(document_name);
        // "RAW" makes the spooler pass the bytes on without rendering them. Both texts are local
        // strings because DOC_INFO_1W holds writable pointers that must stay valid during the
        // call.
        std::wstring type = L"RAW";
        DOC_INFO_1W info{};
        info.pDocName = name.data();
        info.pOutputFile = nullptr;
        info.pDatatype = type.data();
        DWORD job = StartDocPrinterW(printer_of(printer), 1, reinterpret_cast<BYTE*>(&info));
        if (job == 0) fail("StartDocPrinter");
        // This id is what get_job and delete_job take to find the job again.
        return static_cast<int>(job);
    }

    void start_page_printer(PrinterHandle printer) override {
        if (!StartPagePrinter(printer_of(printer))) fail("StartPagePrinter");
    }

    void write_printer(PrinterHandle printer, std::string_view bytes) override {
        while (!bytes.empty()) {
            // WritePrinter counts in a DWORD, so one call offers at most 1,073,741,824 bytes. Of
            // 1,610,612,736 bytes the first call offers that many and, if all are taken, the
            // second offers the remaining 536,870,912.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WritePrinter(printer_of(printer), const_cast<char*>(bytes.data()), chunk, &written))
                fail("WritePrinter");
            // A call that succeeds but takes nothing would repeat forever. The code is given by
            // hand because a successful call leaves no meaningful last error.
            if (written == 0) fail("WritePrinter", ERROR_WRITE_FAULT);
            // Moves on by what was taken, not by what was offered, so a partial write continues at
            // the right byte.
            bytes.remove_prefix(written);
        }
    }

    void end_page_printer(PrinterHandle printer) override {
        if (!EndPagePrinter(printer_of(printer))) fail("EndPagePrinter");
    }
    void end_doc_printer(PrinterHandle printer) override {
        if (!EndDocPrinter(printer_of(printer))) fail("EndDocPrinter");
    }

    std::optional<SpoolerJob> get_job(PrinterHandle printer, int job_id) override {
        DWORD needed = 0;
        GetJobW(printer_of(printer), static_cast<DWORD>(job_id), 1, nullptr, 0, &needed);
        // No size means Windows had no such job to describe, which callers read as having left the
        // queue.
        if (needed == 0) return std::nullopt;
        std::vector<BYTE> buffer(needed);
        // The job can finish between the two calls, so a failure here is the same answer and not
        // an error.
        if (!GetJobW(printer_of(printer), static_cast<DWORD>(job_id), 1, buffer.data(), needed, &needed))
            return std::nullopt;
        auto* info = reinterpret_cast<JOB_INFO_1W*>(buffer.data());
        return SpoolerJob{info->Status, info->TotalPages, info->PagesPrinted};
    }

    void delete_job(PrinterHandle printer, int job_id) override {
        // Level 0 with no data changes none of the job's settings and only carries out the
        // command.
        if (!SetJobW(printer_of(printer), static_cast<DWORD>(job_id), 0, nullptr, JOB_CONTROL_DELETE))
            fail("SetJob");
    }

    std::optional<TcpPortEntry> read_tcp_port(const std::string& port_name) override {
        std::wstring path =
            L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\" +
            app::wide_text(port_name);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return std::nullopt;
        // Once the key opens, an entry is returned even if single values are missing; those come
        // back as "" or 0.
        TcpPortEntry entry;
        entry.host_name = registry_text(key, L"HostName");
        entry.ip_address = registry_text(key, L"IPAddress");
        entry.port_number = registry_number(key, L"PortNumber");
        entry.protocol = registry_number(key, L"Protocol");
        RegCloseKey(key);
        return entry;
    }
};

}  // namespace

// Gives a new object on each call; spooler() keeps the one in use.
std::shared_ptr<Spooler> make_system_spooler() {
    return std::make_shared<Win32Spooler>();
}

}  // namespace kestrel::printing
