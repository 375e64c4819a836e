#include "core/spice/ephem_cache_lookup.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/support/format.hpp"

namespace orvik::spice {

namespace {

// The cell. Publication is the writer's exchange of `installed`. A reader announces the cache it
// is about to read in its own slot and then checks that it is still the installed one; a writer
// that has swapped a cache out waits until no slot names it before freeing it. Both sides use
// sequentially consistent operations, so either the reader's check sees the swap (and it retries)
// or the writer's scan sees the announcement (and it waits).
std::atomic<const EphemCache*> installed{nullptr};
std::mutex writer;  // one install or clear at a time

// One per reading thread, on a cache line of its own so that readers never share a written line.
struct alignas(64) ReaderSlot {
    std::atomic<const EphemCache*> reading{nullptr};
    std::atomic<bool> owned{false};
    ReaderSlot* next = nullptr;
};

// Every slot ever made, newest first. Slots are reused by later threads and never freed: their
// number is bounded by the most threads that ever read at once.
std::atomic<ReaderSlot*> slots{nullptr};

ReaderSlot* claim_slot() {
    for (ReaderSlot* s = slots.load(); s; s = s->next) {
        bool free = false;
        if (s->owned.compare_exchange_strong(free, true)) return s;
    }
    auto* s = new ReaderSlot;
    s->owned.store(true, std::memory_order_relaxed);
    ReaderSlot* head = slots.load();
    do {
        s->next = head;
    } while (!slots.compare_exchange_weak(head, s));
    return s;
}

struct ThreadSlot {
    ReaderSlot* slot = nullptr;
    ~ThreadSlot() {
        if (slot) slot->owned.store(false, std::memory_order_release);
    }
};
thread_local ThreadSlot thread_slot;

// The installed cache (or none), kept alive until the guard ends. A thread reads through one
// guard at a time.
class ReadGuard {
public:
    ReadGuard() {
        const EphemCache* seen = installed.load();
        if (!seen) return;
        ThreadSlot& mine = thread_slot;
        if (!mine.slot) mine.slot = claim_slot();
        slot_ = mine.slot;
        for (;;) {
            slot_->reading.store(seen);
            const EphemCache* now = installed.load();
            if (now == seen) break;
            seen = now;
        }
        cache_ = seen;
    }
    ~ReadGuard() {
        if (slot_) slot_->reading.store(nullptr, std::memory_order_release);
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    const EphemCache* cache() const { return cache_; }

private:
    ReaderSlot* slot_ = nullptr;
    const EphemCache* cache_ = nullptr;
};

void publish(const EphemCache* next) {
    std::lock_guard lock(writer);
    const EphemCache* old = installed.exchange(next);
    if (!old) return;
    for (ReaderSlot* s = slots.load(); s; s = s->next)
        while (s->reading.load() == old) std::this_thread::yield();
    delete old;
}

std::atomic<bool> EPHEM_CACHE_STRICT{false};

// The three-way answer: a hit; else the error that follows from et alone, so that an epoch
// outside the coverage is reported as such whether or not the key exists.
template <class T, class Read, class KeyText>
CacheLookup<T> lookup(double et, Read read, KeyText key_text) {
    ReadGuard guard;
    const EphemCache* cache = guard.cache();
    if (!cache) {
        if (EPHEM_CACHE_STRICT.load()) return fail(EphemCacheError{EphemCacheError::NotEnabled{}});
        return std::optional<T>{};
    }
    if (std::optional<T> hit = read(*cache)) return hit;
    if (et >= cache->t_min && et <= cache->t_max)
        return fail(EphemCacheError{EphemCacheError::KeyNotRegistered{key_text()}});
    return fail(EphemCacheError{EphemCacheError::OutOfRange{et, cache->t_min, cache->t_max}});
}

std::string pair_text(std::string_view first, std::string_view second) {
    std::string text = "(";
    text.append(first).append(", ").append(second).append(")");
    return text;
}

}  // namespace

void format_ephem_cache_error(std::string& sink, const EphemCacheError& error) {
    if (std::holds_alternative<EphemCacheError::NotEnabled>(error.kind)) {
        sink += "ephem cache not enabled";
    } else if (auto* missing = std::get_if<EphemCacheError::KeyNotRegistered>(&error.kind)) {
        sink += "ephem cache key not registered: " + missing->key;
    } else {
        const auto& range = std::get<EphemCacheError::OutOfRange>(error.kind);
        sink += fill("ephem cache et {} out of range [{}, {}]",
                     {fmt_float(range.et), fmt_float(range.t_min), fmt_float(range.t_max)});
    }
}

std::string ephem_cache_error_message(const EphemCacheError& error) {
    std::string text;
    format_ephem_cache_error(text, error);
    return text;
}

CacheLookup<Vec3> cached_body_position(std::string_view target, std::string_view observer, double et) {
    return lookup<Vec3>(et, [&](const EphemCache& c) { return c.body_position(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Vec3> cached_body_velocity(std::string_view target, std::string_view observer, double et) {
    return lookup<Vec3>(et, [&](const EphemCache& c) { return c.body_velocity(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Vec3> cached_body_acceleration(std::string_view target, std::string_view observer, double et) {
    return lookup<Vec3>(et, [&](const EphemCache& c) { return c.body_acceleration(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Mat3> cached_pxform(std::string_view from, std::string_view to, double et) {
    return lookup<Mat3>(et, [&](const EphemCache& c) { return c.pxform(from, to, et); },
                        [&] { return "frame " + pair_text(from, to); });
}

CacheLookup<Mat6> cached_sxform(std::string_view from, std::string_view to, double et) {
    return lookup<Mat6>(et, [&](const EphemCache& c) { return c.sxform(from, to, et); },
                        [&] { return "sxform " + pair_text(from, to); });
}

void install_ephem_cache(EphemCache cache) { publish(new EphemCache(std::move(cache))); }

void clear_ephem_cache() { publish(nullptr); }

std::optional<std::pair<double, double>> ephem_cache_coverage() {
    ReadGuard guard;
    if (!guard.cache()) return std::nullopt;
    return std::pair(guard.cache()->t_min, guard.cache()->t_max);
}

bool set_ephem_cache_strict(bool strict) { return EPHEM_CACHE_STRICT.exchange(strict); }

namespace {
std::mutex strict_scopes;
int open_strict_scopes = 0;   // guarded by strict_scopes
bool strict_before = false;   // guarded by strict_scopes: the flag the first scope found
}  // namespace

StrictEphemCacheScope::StrictEphemCacheScope() {
    std::lock_guard lock(strict_scopes);
    if (open_strict_scopes++ == 0) strict_before = set_ephem_cache_strict(true);
}

StrictEphemCacheScope::~StrictEphemCacheScope() {
    std::lock_guard lock(strict_scopes);
    if (--open_strict_scopes == 0) set_ephem_cache_strict(strict_before);
}

}  // namespace orvik::spice
