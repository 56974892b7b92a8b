#pragma once
// A real IPP printer for the drills that ask what it did with a job: ippeveprinter whose "printing" is a
// command that waits for a gate the drill opens, so a job stays in the printer's hands as long as the
// drill needs, and the printer's own job list (Get-Jobs through ipptool) tells by job name what it
// printed, cancelled or refused. A CUPS queue onto it stands for the user's printer.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/peers.h"
#include "support/test_support.h"

namespace kestrel::drills {

class GatedPrinter {
  public:
    // formats: what it accepts (document-format-supported).
    explicit GatedPrinter(std::vector<std::string> formats = {"application/pdf",
                                                              "application/octet-stream"}) {
        namespace fs = std::filesystem;
        gate_ = folder_.path() / "gate";
        script_ = folder_.path() / "print.sh";
        failing_ = folder_.path() / "failing";
        test::write_text(script_, "#!/bin/sh\nwhile [ ! -e '" + gate_.string() +
                                      "' ]; do sleep 0.05; done\n[ -e '" + failing_.string() +
                                      "' ] && { echo \"ERROR: $(cat '" + failing_.string() +
                                      "')\" >&2; exit 1; }\nexit 0\n");
        fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        test::write_text(folder_.path() / "jobs.test",
                         "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n ATTR keyword which-jobs all\n"
                         " ATTR keyword requested-attributes job-name,job-state\n"
                         " STATUS successful-ok\n DISPLAY job-name\n DISPLAY job-state\n}\n");
        test::write_text(folder_.path() / "reasons.test",
                         "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                         " ATTR charset attributes-charset utf-8\n"
                         " ATTR naturalLanguage attributes-natural-language en\n"
                         " ATTR uri printer-uri $uri\n ATTR keyword which-jobs all\n"
                         " ATTR keyword requested-attributes job-name,job-state-reasons\n"
                         " STATUS successful-ok\n DISPLAY job-name\n DISPLAY job-state-reasons\n}\n");
        test::IppEvePrinter::Options options;
        options.formats = std::move(formats);
        options.extra_args = {"-c", script_.string()};
        device_ = std::make_unique<test::IppEvePrinter>(options);
    }

    bool running() const { return device_->running(); }
    std::string error() const { return device_->error(); }
    std::string uri() const { return device_->uri(); }

    // While shut, a job the printer took stays `processing`; opened, it finishes at once.
    void open_gate() { test::write_text(gate_, ""); }
    // What a failing printer says when it aborts a job.
    static constexpr const char* FAILURE = "paper jam in tray 2";
    // A failing printer aborts every job it takes, saying FAILURE.
    void set_failing(bool failing) {
        std::error_code ec;
        if (failing)
            test::write_text(failing_, FAILURE);
        else
            std::filesystem::remove(failing_, ec);
    }
    void shut_gate() {
        std::error_code ec;
        std::filesystem::remove(gate_, ec);
    }

    // job-state by job-name, as the printer reports it ("completed", "canceled", "processing"...); a
    // name seen more than once keeps its last job.
    std::map<std::string, std::string> jobs() const {
        auto result = test::run_command(
            {"ipptool", "-c", "-T", "5", uri(), (folder_.path() / "jobs.test").string()}, 15000);
        std::map<std::string, std::string> out;
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line)) {
            auto comma = line.rfind(',');
            if (comma == std::string::npos || line == "job-name,job-state") continue;
            out[line.substr(0, comma)] = line.substr(comma + 1);
        }
        return out;
    }
    std::string job_state(const std::string& name) const {
        auto all = jobs();
        auto it = all.find(name);
        return it == all.end() ? "" : it->second;
    }
    // Whether the printer has taken a cancel of its job of that name and waits for its "printing" to stop
    // (job-state-reasons processing-to-stop-point).
    bool stopping(const std::string& name) const {
        auto result = test::run_command(
            {"ipptool", "-c", "-T", "5", uri(), (folder_.path() / "reasons.test").string()}, 15000);
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(name + ",", 0) == 0 && line.find("processing-to-stop-point") != std::string::npos)
                return true;
        return false;
    }
    // Waits until the printer's job of that name is in a state it will not leave (or never came);
    // that state, "" for none.
    std::string settled_state(const std::string& name) const {
        for (int i = 0; i < 300; ++i) {
            auto state = job_state(name);
            if (state.empty() || state == "completed" || state == "canceled" || state == "aborted")
                return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job_state(name);
    }

  private:
    test::TempDir folder_;
    std::filesystem::path gate_, failing_, script_;
    std::unique_ptr<test::IppEvePrinter> device_;
};

}  // namespace kestrel::drills
