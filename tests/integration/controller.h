// A controlling program for tests: it owns one end of a socket pair whose
// other end plxce receives with -pm:N, reads every window message the tool
// sends, records it and answers it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

constexpr uint32_t WM_IMG_PROGRESS = 0x464;
constexpr uint32_t WM_IMG_STATUS = 0x465;
constexpr uint32_t WM_IMG_MESSAGE = 0x466;
constexpr uint32_t WM_IMG_DONE = 0x46E;

struct Message {
    uint32_t dwMessage;
    uint32_t dwWParam;
    std::u16string text;
};

inline bool ReadAll(int fd, void* p, size_t n) {
    auto* pb = static_cast<uint8_t*>(p);
    while (n) {
        ssize_t got = read(fd, pb, n);
        if (got <= 0) return false;
        pb += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A controlling program: reads each request, records it and answers it.
// beforeFirstAnswer, when given, runs once the first request has been read
// and before it is answered (a controller that answers late).
class Controller {
  public:
    explicit Controller(std::function<void()> beforeFirstAnswer = {})
        : m_beforeFirstAnswer(std::move(beforeFirstAnswer)) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_sock), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Controller() {
        if (m_sock[1] >= 0) close(m_sock[1]);
        m_thread.join();
        close(m_sock[0]);
    }
    int ChildFd() const { return m_sock[1]; }
    // After the child ended: our copy of its end goes, so the reader sees EOF.
    std::vector<Message> Finish() {
        close(m_sock[1]);
        m_sock[1] = -1;
        m_thread.join();
        m_thread = std::thread([] {});
        return m_messages;
    }

  private:
    void Serve() {
        for (;;) {
            uint8_t head[12];
            if (!ReadAll(m_sock[0], head, sizeof(head))) return;
            Message m{Le32(head), Le32(head + 4), {}};
            uint32_t n = Le32(head + 8);
            std::vector<uint8_t> text(2 * n);
            if (n && !ReadAll(m_sock[0], text.data(), text.size())) return;
            for (uint32_t i = 0; i < n; ++i)
                m.text.push_back(static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8)));
            m_messages.push_back(m);
            if (m_beforeFirstAnswer) {
                m_beforeFirstAnswer();
                m_beforeFirstAnswer = nullptr;
            }
            int32_t answer = 1;
            if (write(m_sock[0], &answer, sizeof(answer)) != sizeof(answer)) return;
        }
    }
    std::function<void()> m_beforeFirstAnswer;
    int m_sock[2] = {-1, -1};
    std::thread m_thread;
    std::vector<Message> m_messages;
};

inline std::vector<std::u16string> Statuses(const std::vector<Message>& messages) {
    std::vector<std::u16string> texts;
    for (const Message& m : messages)
        if (m.dwMessage == WM_IMG_STATUS) texts.push_back(m.text);
    return texts;
}

// The status texts of a controlled flat write and of a controlled restore
// that succeed, as every build sends them.
inline const std::vector<std::u16string> kFlatWriteStatuses = {u"Validating the image header...",
                                                               u"Performing FLATCOPY to target device...",
                                                               u"Operation completed successfully in 0 seconds!\n"};
inline const std::vector<std::u16string> kRestoreStatuses = {
    u"Validating the image header...", u"Extracting the image...", u"Copying folder and data areas....\r\n",
    u"Post-processing allocation structures....", u"Completed successfully! (0 seconds)\r\n"};

// The order of the messages of one run: progress values carry no text and
// only rise, up to 100 when the operation completed; WM_IMG_DONE (wParam 0)
// comes once, last.
inline void ExpectProtocolOrder(const std::vector<Message>& messages, bool fCompleted) {
    std::vector<uint32_t> progress;
    for (const Message& m : messages) {
        if (m.dwMessage != WM_IMG_PROGRESS) continue;
        EXPECT_TRUE(m.text.empty());
        progress.push_back(m.dwWParam);
    }
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    if (fCompleted) {
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100u);
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    EXPECT_EQ(messages.back().dwWParam, 0u);
    int nDone = 0;
    for (const Message& m : messages) nDone += m.dwMessage == WM_IMG_DONE;
    EXPECT_EQ(nDone, 1);
}

}  // namespace testsupport
