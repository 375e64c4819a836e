#include "core/spice/ephem_cache_lookup.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/support/format.hpp"

namespace orvik::spice {

namespace {

// An installed cache with the number of its installation (1, 2, ... in order), which tells a
// handle whether the cache it was resolved in is still the installed one: an address alone could
// be reused by a later cache.
struct Installed {
    EphemCache cache;
    std::uint64_t installation;
};

// The cell. Publication is the writer's exchange of `installed`. A reader announces the cache it
// is about to read in its own slot and then checks that it is still the installed one; a writer
// that has swapped a cache out waits until no slot names it before freeing it. Both sides use
// sequentially consistent operations, so either the reader's check sees the swap (and it retries)
// or the writer's scan sees the announcement (and it waits).
std::atomic<const Installed*> installed{nullptr};
std::mutex writer;                // one install or clear at a time
std::uint64_t installations = 0;  // guarded by writer

// One per reading thread, on a cache line of its own so that readers never share a written line.
struct alignas(64) ReaderSlot {
    std::atomic<const Installed*> reading{nullptr};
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
        const Installed* seen = installed.load();
        if (!seen) return;
        ThreadSlot& mine = thread_slot;
        if (!mine.slot) mine.slot = claim_slot();
        slot_ = mine.slot;
        for (;;) {
            slot_->reading.store(seen);
            const Installed* now = installed.load();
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

    const Installed* cache() const { return cache_; }

private:
    ReaderSlot* slot_ = nullptr;
    const Installed* cache_ = nullptr;
};

void publish(Installed* next) {
    std::lock_guard lock(writer);
    if (next) next->installation = ++installations;
    const Installed* old = installed.exchange(next);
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
    const Installed* now = guard.cache();
    if (!now) {
        if (EPHEM_CACHE_STRICT.load()) return fail(EphemCacheError{EphemCacheError::NotEnabled{}});
        return std::optional<T>{};
    }
    const EphemCache* cache = &now->cache;
    if (std::optional<T> hit = read(*now)) return hit;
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
    return lookup<Vec3>(et, [&](const Installed& i) { return i.cache.body_position(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Vec3> cached_body_velocity(std::string_view target, std::string_view observer, double et) {
    return lookup<Vec3>(et, [&](const Installed& i) { return i.cache.body_velocity(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Vec3> cached_body_acceleration(std::string_view target, std::string_view observer, double et) {
    return lookup<Vec3>(et, [&](const Installed& i) { return i.cache.body_acceleration(target, observer, et); },
                        [&] { return pair_text(target, observer); });
}

CacheLookup<Mat3> cached_pxform(std::string_view from, std::string_view to, double et) {
    return lookup<Mat3>(et, [&](const Installed& i) { return i.cache.pxform(from, to, et); },
                        [&] { return "frame " + pair_text(from, to); });
}

CacheLookup<Mat6> cached_sxform(std::string_view from, std::string_view to, double et) {
    return lookup<Mat6>(et, [&](const Installed& i) { return i.cache.sxform(from, to, et); },
                        [&] { return "sxform " + pair_text(from, to); });
}

namespace {

std::uint64_t current_installation() {
    ReadGuard guard;
    return guard.cache() ? guard.cache()->installation : 0;
}

// A handle's lookup: the resolved set while the handle's cache is installed, else the set found
// by name in the cache installed now.
template <class T, class Find, class Read, class KeyText>
CacheLookup<T> handle_lookup(double et, std::uint64_t installation, const SplineSet* resolved, Find find, Read read,
                             KeyText key_text) {
    return lookup<T>(
        et,
        [&](const Installed& now) -> std::optional<T> {
            const SplineSet* set = now.installation == installation ? resolved : find(now.cache);
            if (!set) return std::nullopt;
            return read(now.cache, *set);
        },
        key_text);
}

}  // namespace

BodyHandle::BodyHandle(std::string target, std::string observer)
    : target_(std::move(target)), observer_(std::move(observer)) {
    ReadGuard guard;
    if (!guard.cache()) return;
    installation_ = guard.cache()->installation;
    set_ = guard.cache()->cache.body_set(target_, observer_);
}

bool BodyHandle::is_current() const { return installation_ != 0 && installation_ == current_installation(); }

FrameHandle::FrameHandle(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {
    ReadGuard guard;
    if (!guard.cache()) return;
    installation_ = guard.cache()->installation;
    rotation_ = guard.cache()->cache.frame_set(from_, to_);
    sxform_ = guard.cache()->cache.sxform_set(from_, to_);
}

bool FrameHandle::is_current() const { return installation_ != 0 && installation_ == current_installation(); }

CacheLookup<Vec3> cached_body_position(const BodyHandle& pair, double et) {
    return handle_lookup<Vec3>(
        et, pair.installation_, pair.set_, [&](const EphemCache& c) { return c.body_set(pair.target_, pair.observer_); },
        [&](const EphemCache& c, const SplineSet& set) { return c.body_position(set, et); },
        [&] { return pair_text(pair.target_, pair.observer_); });
}

CacheLookup<Vec3> cached_body_velocity(const BodyHandle& pair, double et) {
    return handle_lookup<Vec3>(
        et, pair.installation_, pair.set_, [&](const EphemCache& c) { return c.body_set(pair.target_, pair.observer_); },
        [&](const EphemCache& c, const SplineSet& set) { return c.body_velocity(set, et); },
        [&] { return pair_text(pair.target_, pair.observer_); });
}

CacheLookup<Mat3> cached_pxform(const FrameHandle& pair, double et) {
    return handle_lookup<Mat3>(
        et, pair.installation_, pair.rotation_, [&](const EphemCache& c) { return c.frame_set(pair.from_, pair.to_); },
        [&](const EphemCache& c, const SplineSet& set) { return c.pxform(set, et); },
        [&] { return "frame " + pair_text(pair.from_, pair.to_); });
}

CacheLookup<Mat6> cached_sxform(const FrameHandle& pair, double et) {
    return handle_lookup<Mat6>(
        et, pair.installation_, pair.sxform_, [&](const EphemCache& c) { return c.sxform_set(pair.from_, pair.to_); },
        [&](const EphemCache& c, const SplineSet& set) { return c.sxform(set, et); },
        [&] { return "sxform " + pair_text(pair.from_, pair.to_); });
}

void install_ephem_cache(EphemCache cache) { publish(new Installed{std::move(cache), 0}); }

void clear_ephem_cache() { publish(nullptr); }

std::optional<std::pair<double, double>> ephem_cache_coverage() {
    ReadGuard guard;
    if (!guard.cache()) return std::nullopt;
    return std::pair(guard.cache()->cache.t_min, guard.cache()->cache.t_max);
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
