// The progress line of a long run: on a terminal, one line on standard
// error with the bytes done, the percentage, the rate and the time left,
// redrawn in place a few times a second and cleared at the end. Nothing is
// drawn when standard error is not a terminal, with --quiet, with --json,
// or for work of a few MiB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Whether a command shows progress: standard error is a terminal, and
// neither --quiet nor --json was given.
bool ProgressWanted(bool fQuiet, bool fJson);

// Work of fewer bytes than this shows no line.
constexpr uint64_t PROGRESS_MIN_BYTES = 4ull << 20;

class Progress {
  public:
    explicit Progress(bool fWanted) : m_fWanted(fWanted) {}
    ~Progress() { Finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Whether the line may be drawn at all (before Start: whether a
    // caller should bother to size the work).
    bool Enabled() const { return m_fWanted; }
    // Begins the line for qwTotal bytes of work.
    void Start(uint64_t qwTotal);
    // qwBytes more are done. May be called from one thread at a time.
    void Add(uint64_t qwBytes);
    // Draws the state reached once more and clears the line.
    void Finish();

    // The line for a state (for tests of the format): "1.5 MiB of 4.0 MiB
    // 37%  12.0 MiB/s  0:01 left".
    static std::string Line(uint64_t qwDone, uint64_t qwTotal, double dSeconds);

  private:
    void Draw();

    bool m_fWanted;
    bool m_fShown = false;  // started, and large enough to show
    uint64_t m_qwTotal = 0;
    uint64_t m_qwDone = 0;
    size_t m_cchLast = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};
