// Print keys: a site names one print with a key of its own, and asking again with the same key (after a
// lost connection, a double click, a second tab) answers with the job the first request made.
#include "app/clock.h"
#include "app/jobs.h"
#include "app/sqlite.h"

namespace kestrel::app {

std::optional<Job> JobStore::_find_keyed_locked(const std::string& origin, const std::string& key) {
    static const std::string& sql =
        sqlite::lasting("SELECT job_id FROM print_keys WHERE origin = ?1 AND key = ?2 AND created >= ?3");
    std::int64_t job_id = 0;
    {
        auto query = db_->cached(sql);
        query->bind(1, origin).bind(2, key).bind(3, now() - KEY_LIFETIME);
        if (!query->step()) return std::nullopt;
        job_id = query->int64(0);
    }
    // A key whose job the user deleted from the history names nothing any more.
    return _get_locked(job_id);
}

std::optional<Job> JobStore::find_keyed(const std::string& origin, const std::string& key) {
    std::lock_guard lock(mutex_);
    return _find_keyed_locked(origin, key);
}

std::pair<Job, bool> JobStore::create_keyed(const Json& fields, const std::string& origin,
                                            const std::string& key) {
    static const std::string& expire = sqlite::lasting("DELETE FROM print_keys WHERE created < ?1");
    static const std::string& remember = sqlite::lasting(
        "INSERT OR REPLACE INTO print_keys (origin, key, job_id, created) VALUES (?1, ?2, ?3, ?4)");
    std::lock_guard lock(mutex_);
    sqlite::Transaction transaction(*db_);
    db_->cached(expire)->bind(1, now() - KEY_LIFETIME).run();
    if (auto existing = _find_keyed_locked(origin, key)) {
        transaction.commit();
        return {std::move(*existing), false};
    }
    Job job = _insert_locked(fields);
    db_->cached(remember)->bind(1, origin).bind(2, key).bind(3, job.id).bind(4, job.created).run();
    transaction.commit();
    return {std::move(job), true};
}

}  // namespace kestrel::app
