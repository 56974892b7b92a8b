// Site-wide events: a shop's page follows every job of its site (the other tabs' too) and the status of
// the printers, instead of only the jobs its own connection sent.
#include <boost/asio/post.hpp>

#include "app/jsonfmt.h"
#include "server/job_updates.h"
#include "server/printer_server.h"

namespace kestrel::server {

Json public_printer(const PrinterServer& server, const printing::Printer& p);

void PrinterServer::watch_site_jobs(const std::string& origin, const ConnectionPtr& connection, bool on) {
    if (!connection) return;
    if (on) {
        jobs->site_watchers[origin].insert(connection);
        return;
    }
    if (auto it = jobs->site_watchers.find(origin); it != jobs->site_watchers.end()) {
        it->second.erase(connection);
        if (it->second.empty()) jobs->site_watchers.erase(it);
    }
}

void PrinterServer::watch_printers(const ConnectionPtr& connection, bool on) {
    if (!connection) return;
    if (on)
        jobs->printer_watchers.insert(connection);
    else
        jobs->printer_watchers.erase(connection);
}

void PrinterServer::send_to_site_watchers(const app::Job& job) {
    if (jobs->site_watchers.empty() || job.action != "print") return;
    const auto* following = jobs->subscribers.contains(job.id) ? &jobs->subscribers[job.id] : nullptr;
    std::vector<ConnectionPtr> targets;
    // Scoping as for `job_status`: a site sees the jobs stored with its Origin text; a local program all.
    auto add = [&](const std::string& origin) {
        auto it = jobs->site_watchers.find(origin);
        if (it == jobs->site_watchers.end()) return;
        for (const auto& connection : it->second)
            if (!following || !following->contains(connection)) targets.push_back(connection);
    };
    if (!job.origin.empty()) add(job.origin);
    add("");
    if (targets.empty()) return;
    // Marked, so a page never takes another tab's job for the print it is waiting for.
    Json event = Json::object();
    event["event"] = "job";
    event["job"] = public_job(job);
    event["site"] = true;
    send_each(loop.load(), targets, std::make_shared<const std::string>(app::dumps(event)));
}

void PrinterServer::send_printer_event(const std::string& printer_name) {
    if (jobs->printer_watchers.empty()) return;
    auto printer = find_printer(std::nullopt, printer_name);
    if (!printer) return;
    Json event = Json::object();
    event["event"] = "printer";
    event["printer"] = public_printer(*this, *printer);
    auto text = std::make_shared<const std::string>(app::dumps(event));
    send_each(loop.load(),
              std::vector<ConnectionPtr>(jobs->printer_watchers.begin(), jobs->printer_watchers.end()), text);
}

void PrinterServer::soon_printer_event(const std::string& printer_name) {
    auto* ctx = loop.load();
    if (!ctx) return;
    net::post(*ctx, [self = weak_from_this(), printer_name] {
        if (auto server = self.lock()) server->send_printer_event(printer_name);
    });
}

}  // namespace kestrel::server
