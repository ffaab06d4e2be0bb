// The progress line of a long run: on a terminal, one line on standard
// error with the bytes done, the percentage, the rate and the time left,
// redrawn in place a few times a second and cleared at the end. Nothing is
// drawn when standard error is not a terminal, with --quiet, with --json,
// or for work of a few MiB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Whether a command shows progress: standard error is a terminal, and
// neither --quiet nor --json was given.
bool ProgressWanted(bool fQuiet, bool fJson);

// Work of fewer bytes than this shows no line.
constexpr uint64_t PROGRESS_MIN_BYTES = 4ull << 20;

class ProgressBoard;

class Progress {
  public:
    explicit Progress(bool fWanted) : m_fWanted(fWanted) {}
    // A line of a board instead (the board draws it): the work of one
    // disk of several, in the phase named.
    Progress(ProgressBoard* pBoard, size_t nLine, const std::string& strPhase);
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

    ProgressBoard* m_pBoard = nullptr;
    size_t m_nLine = 0;
    std::string m_strPhase;
    bool m_fWanted;
    bool m_fShown = false;  // started, and large enough to show
    uint64_t m_qwTotal = 0;
    uint64_t m_qwDone = 0;
    size_t m_cchLast = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// The progress of several disks at once: one line each on standard error,
// "LABEL  PHASE  <Progress::Line>", redrawn in place together at most five
// times a second, only on a terminal and without --quiet or --json, and
// cleared at the end; each row cut to the terminal's width. Its lines are
// updated from several threads. A station's board also changes its lines'
// labels, keeps a last line of its own (the footer), and prints lines of
// text above itself.
class ProgressBoard {
  public:
    ProgressBoard(bool fWanted, std::vector<std::string> labels);
    ~ProgressBoard() { Finish(); }
    ProgressBoard(const ProgressBoard&) = delete;
    ProgressBoard& operator=(const ProgressBoard&) = delete;

    bool Enabled() const { return m_fWanted; }
    // Line nLine begins a phase of qwTotal bytes of work.
    void Start(size_t nLine, const std::string& strPhase, uint64_t qwTotal);
    void Add(size_t nLine, uint64_t qwBytes);
    // The line's phase is over: it shows its last state until the next.
    void EndPhase(size_t nLine);
    // Draws every line once more and clears them all.
    void Finish();
    // Line nLine is now strLabel, in no phase yet: it shows strIdle.
    void SetLabel(size_t nLine, std::string strLabel, std::string strIdle = "waiting");
    // The board's last row ("" for none).
    void SetFooter(std::string strFooter);
    // strLine and a line end on standard output: above the board when it
    // is drawn (the board is drawn again below it), else as it is.
    void Print(const std::string& strLine);

  private:
    struct Line {
        std::string strLabel;
        std::string strIdle = "waiting";
        std::string strPhase;
        uint64_t qwTotal = 0;
        uint64_t qwDone = 0;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;  // when the phase ended
        bool fEnded = false;
    };
    void DrawLocked();
    // Back up to the board's first row (nothing when it is not drawn).
    std::string UpLocked() const;

    const bool m_fWanted;
    std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::string m_strFooter;
    size_t m_nDrawnRows = 0;  // rows of the board on the screen now
    bool m_fFinished = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};
