#include "app/status.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "app/status_descriptor.h"
#include "base/fd_write.h"

namespace monotap {

namespace {

// Held by a status line being written, and for good by the first fail():
// once the fatal path has begun, no other line is written, so the error line
// is always the last.
std::mutex statusLines;

// Where status lines go: standard error, or the program's own copy of it
// once the libraries' descriptor 2 no longer leads there.
std::atomic<int> statusDescriptor{2};

// How long a status line may wait for standard error to take it. A reader
// that never reads (its pipe full) or has gone must not hold the program:
// the line is then lost, and the capture goes on or the process exits.
constexpr std::chrono::seconds kStatusPatience{2};

void writeStatusLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeAllWithin(statusDescriptor.load(), line.data(), line.size(), kStatusPatience);  // outcome deliberately ignored
}

}  // namespace

void writeStatusLinesTo(int fd) { statusDescriptor.store(fd); }

void fail(std::string_view message) {
    // A second caller waits here for good while the first one exits.
    statusLines.lock();
    std::string text = "error: ";
    text.append(message);
    writeStatusLine(text);
    exitProcess(1);
}

void writeReady() {
    std::lock_guard<std::mutex> one(statusLines);
    writeStatusLine("ready");
}

}  // namespace monotap
