/*
 * Writes each line with a single fwrite under a function-static mutex, flushing before the unlock.
 */
#include "core/support/stderr_line.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvik {

void write_stderr_line(std::string_view line) {
    static std::mutex mutex;
    std::string text(line);
    text += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace orvik
