#include "base/fd_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A pipe the parent shares with us non-blocking, read slowly: every write
// comes up short or answers EAGAIN many times over, and no byte may be lost.
TEST(WriteAll, DeliversAWholeBlockThroughAFullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4099);

    std::string received;
    std::thread reader([&] {
        char chunk[10000];
        while (received.size() < block.size()) {
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n > 0)
                received.append(chunk, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_TRUE(monotap::writeAll(fds[1], block.data(), block.size()));
    reader.join();
    EXPECT_TRUE(received == block);
    close(fds[0]);
    close(fds[1]);
}

TEST(WriteAll, GivesUpOnAHardError) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // no reader: EPIPE
    char byte = 0;
    EXPECT_FALSE(monotap::writeAll(fds[1], &byte, 1));
    close(fds[1]);
    EXPECT_FALSE(monotap::writeAll(fds[1], &byte, 1));  // EBADF
}

}  // namespace
