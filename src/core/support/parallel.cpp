#include "core/support/parallel.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace orvik {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    static constexpr char32_t MIN_CODE[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || text.size() - i < len) return false;
        if (len == 1) {
            ++i;
            continue;
        }
        char32_t code = lead & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < MIN_CODE[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool parallel_switch(std::optional<bool> parallel, ParallelEnv env) {
    if (parallel) return *parallel;
    const char* value = std::getenv(env.name);
    if (value == nullptr || !is_utf8(value)) return env.default_parallel;
    return std::string_view(value) != "0";
}

int pool_concurrency(std::size_t n_workers) {
    std::size_t cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    cap = std::clamp<std::size_t>(cap, 1, INT_MAX);
    return static_cast<int>(std::clamp<std::size_t>(n_workers, 1, cap));
}

}  // namespace orvik
