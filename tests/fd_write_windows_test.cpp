// The descriptor writer on Windows (base/fd_write_windows.cpp), over
// anonymous pipes as a controlling process hands them over.
#include "base/fd_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Pipe {
    explicit Pipe(unsigned size) { EXPECT_EQ(_pipe(fds, size, _O_BINARY), 0); }
    ~Pipe() {
        closeReadEnd();
        if (fds[1] >= 0) _close(fds[1]);
    }
    void closeReadEnd() {
        if (fds[0] >= 0) _close(fds[0]);
        fds[0] = -1;
    }
    int fds[2] = {-1, -1};
};

// Every byte value, 0x0A, 0x0D and 0x1A among them, in a block far larger
// than the pipe, read slowly in odd pieces: the block arrives whole and
// unchanged.
TEST(WriteAll, DeliversAWholeBlockThroughASmallPipeReadSlowly) {
    Pipe pipe(4096);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4099);

    // Then two bytes more through the other writer; a read may take them
    // together with the block's last bytes.
    const std::string sent = block + "\x1a\n";

    std::string received;
    std::thread reader([&] {
        char chunk[10007];
        for (int n; received.size() < sent.size() && (n = _read(pipe.fds[0], chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<std::size_t>(n));
            if (received.size() % 7 == 0) std::this_thread::sleep_for(200us);
        }
    });
    EXPECT_TRUE(monotap::writeAll(pipe.fds[1], block.data(), block.size()));
    EXPECT_TRUE(monotap::writeWithoutBlocking(pipe.fds[1], "\x1a\n", 2) == 2);
    reader.join();
    EXPECT_TRUE(received.size() == sent.size() && received == sent)
        << "received " << received.size() << " of " << sent.size() << " bytes, or altered";
}

// A reader that has gone is EPIPE, which the program reports as a broken
// pipe; a descriptor that is not one is EBADF.
TEST(WriteAll, GivesUpOnAHardErrorWithItsErrno) {
    Pipe pipe(4096);
    pipe.closeReadEnd();
    char byte = 0;
    errno = 0;
    EXPECT_FALSE(monotap::writeAll(pipe.fds[1], &byte, 1));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(monotap::writeWithoutBlocking(pipe.fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    errno = 0;
    EXPECT_FALSE(monotap::writeAll(12345, &byte, 1));
    EXPECT_EQ(errno, EBADF);
}

// A status line to a pipe nobody reads gives up instead of holding the
// caller; one that is read arrives whole.
TEST(WriteAllWithin, GivesUpOnAPipeNobodyReadsAndDeliversToOneThatIsRead) {
    Pipe full(4096);
    const std::string filler(64 * 1024, 'x');
    EXPECT_FALSE(monotap::writeAllWithin(full.fds[1], filler.data(), filler.size(), 300ms));

    Pipe read(4096);
    const std::string line = "error: \x1a\r\n end\n";
    EXPECT_TRUE(monotap::writeAllWithin(read.fds[1], line.data(), line.size(), 20s));
    char text[64] = {};
    const int n = _read(read.fds[0], text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), line);
}

}  // namespace
