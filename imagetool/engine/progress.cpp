/*
 * Shows the progress of long copies on standard error, either as one line that redraws itself or
 * as a board with a row per job. A Progress takes Start, then Add for the bytes done, then Finish;
 * when it has a board it forwards these calls to its row there. The board's public calls take its
 * mutex, so several threads can report at once, and the helpers ending in Locked expect it to be
 * held. Redraws move the cursor back over the rows drawn before, so the count of drawn rows must
 * match what is on the screen.
 */
#include "imagetool/engine/progress.h"

#include <algorithm>
#include <cstdio>

#include "imagetool/engine/output.h"
#include "workstation/console.h"
#include "workstation/files.h"

namespace {

// Shortest time between redraws caused by Add; other events on the board draw at once.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

// Rounds to the nearest second, with hours only when needed: 59.6 gives 1:00 and 3725 gives
// 1:02:05.
std::string Duration(double dSeconds) {
    if (dSeconds < 0) dSeconds = 0;
    const uint64_t qw = static_cast<uint64_t>(dSeconds + 0.5);
    char sz[32];
    if (qw >= 3600) {
        snprintf(sz, sizeof(sz), "%llu:%02llu:%02llu", static_cast<unsigned long long>(qw / 3600),
                 static_cast<unsigned long long>(qw / 60 % 60), static_cast<unsigned long long>(qw % 60));
    } else {
        snprintf(sz, sizeof(sz), "%llu:%02llu", static_cast<unsigned long long>(qw / 60),
                 static_cast<unsigned long long>(qw % 60));
    }
    return sz;
}

}  // namespace

bool ProgressWanted(bool fQuiet, bool fJson) { return !fQuiet && !fJson && ws::IsTerminal(ws::StandardHandle(2)); }

std::string Progress::Line(uint64_t qwDone, uint64_t qwTotal, double dSeconds) {
    // A floor on the time keeps the rate below from dividing by zero right after the start.
    if (dSeconds < 0.001) dSeconds = 0.001;
    const double dRate = static_cast<double>(qwDone) / dSeconds;
    const unsigned uPercent = qwTotal ? static_cast<unsigned>(qwDone >= qwTotal ? 100 : qwDone * 100 / qwTotal) : 100;
    // The time left assumes the average rate since the start: 50 MB of 200 MB in 10 seconds is 5
    // MB/s, so the remaining 150 MB show as 0:30. With nothing done yet there is no rate, and it
    // shows 0:00.
    const double dLeft = qwDone >= qwTotal ? 0 : dRate > 0 ? static_cast<double>(qwTotal - qwDone) / dRate : 0;
    char sz[160];
    snprintf(sz, sizeof(sz), "%s of %s  %u%%  %s/s  %s left", SizeText(static_cast<double>(qwDone)).c_str(),
             SizeText(static_cast<double>(qwTotal)).c_str(), uPercent, SizeText(dRate).c_str(),
             Duration(qwDone == 0 ? 0 : dLeft).c_str());
    return sz;
}

Progress::Progress(ProgressBoard* pBoard, size_t nLine, const std::string& strPhase)
    : m_pBoard(pBoard), m_nLine(nLine), m_strPhase(strPhase), m_fWanted(pBoard && pBoard->Enabled()) {}

void Progress::Start(uint64_t qwTotal) {
    if (m_pBoard) {
        if (m_fWanted) m_pBoard->Start(m_nLine, m_strPhase, qwTotal);
        // Remembered here so that Add and Finish pass on only phases the board was told about.
        m_fShown = m_fWanted;
        return;
    }
    m_qwTotal = qwTotal;
    m_qwDone = 0;
    m_start = m_lastDraw = std::chrono::steady_clock::now();
    // Totals below PROGRESS_MIN_BYTES get no line at all.
    m_fShown = m_fWanted && qwTotal >= PROGRESS_MIN_BYTES;
}

void Progress::Add(uint64_t qwBytes) {
    if (m_pBoard) {
        if (m_fShown) m_pBoard->Add(m_nLine, qwBytes);
        return;
    }
    // Counted even between redraws, so the next line drawn includes the bytes of the calls that
    // drew nothing.
    m_qwDone += qwBytes;
    if (!m_fShown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastDraw < REDRAW_INTERVAL) return;
    m_lastDraw = now;
    Draw();
}

void Progress::Draw() {
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const std::string strLine = Line(m_qwDone, m_qwTotal, dSeconds);
    // Appended piece by piece (GCC 12 at -O3 misreads "\r" + a string).
    std::string strOut(1, '\r');
    strOut.append(strLine);
    // The carriage return erases nothing, so a shorter line must blank the old one's tail: 57
    // characters after 60 need three spaces.
    if (strLine.size() < m_cchLast) strOut.append(m_cchLast - strLine.size(), ' ');
    m_cchLast = strLine.size();
    fputs(strOut.c_str(), stderr);
    fflush(stderr);
}

void Progress::Finish() {
    if (!m_fShown) return;
    if (m_pBoard) {
        m_pBoard->EndPhase(m_nLine);
        m_fShown = false;
        return;
    }
    // The last draw also updates m_cchLast, so the blanks that follow cover exactly what is on the
    // line. The cursor ends at column one, ready for other output.
    Draw();
    std::string strClear(1, '\r');
    strClear.append(m_cchLast, ' ');
    strClear.push_back('\r');
    fputs(strClear.c_str(), stderr);
    fflush(stderr);
    m_fShown = false;
}

// The order of the labels fixes the rows: nLine in the other methods is an index into it.
ProgressBoard::ProgressBoard(bool fWanted, std::vector<std::string> labels) : m_fWanted(fWanted) {
    for (std::string& strLabel : labels) {
        Line line;
        line.strLabel = std::move(strLabel);
        m_lines.push_back(std::move(line));
    }
    m_lastDraw = std::chrono::steady_clock::now();
}

// Draws nothing itself; the new phase appears with the next redraw. The clock restarts, so the
// rate is that of this phase alone.
void ProgressBoard::Start(size_t nLine, const std::string& strPhase, uint64_t qwTotal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Line& line = m_lines[nLine];
    line.strPhase = strPhase;
    line.qwTotal = qwTotal;
    line.qwDone = 0;
    line.fEnded = false;
    line.start = std::chrono::steady_clock::now();
}

void ProgressBoard::Add(size_t nLine, uint64_t qwBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines[nLine].qwDone += qwBytes;
    const auto now = std::chrono::steady_clock::now();
    // The interval is shared by all rows, so many busy jobs together cause no more redraws than
    // one; each redraw shows the current counts of every row.
    if (now - m_lastDraw < REDRAW_INTERVAL) return;
    m_lastDraw = now;
    DrawLocked();
}

void ProgressBoard::EndPhase(size_t nLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines[nLine].fEnded = true;
    m_lines[nLine].end = std::chrono::steady_clock::now();
    // Raises the count to the total, so a phase that reported fewer bytes still ends at 100%.
    m_lines[nLine].qwDone = std::max(m_lines[nLine].qwDone, m_lines[nLine].qwTotal);
    DrawLocked();
}

// Returns the sequence that moves the cursor up to the board's first row. With no rows it must be
// empty, because terminals take a count of 0 as 1.
std::string ProgressBoard::UpLocked() const {
    return m_nDrawnRows == 0 ? std::string() : "\x1b[" + std::to_string(m_nDrawnRows) + "A";
}

void ProgressBoard::DrawLocked() {
    if (!m_fWanted || m_fFinished) return;
    // A row longer than the terminal would wrap, and the board would no
    // longer know how far up its first row is.
    const unsigned uColumns = ws::TerminalColumns(ws::StandardHandle(2));
    // One column is left free so that a full row does not wrap: 80 columns allow 79 characters.
    // When the width is unknown, rows are cut at 1000.
    const size_t cchRow = uColumns > 1 ? uColumns - 1 : 1000;
    size_t cchLabel = 0;
    for (const Line& line : m_lines) cchLabel = std::max(cchLabel, line.strLabel.size());
    std::string strOut = UpLocked();
    const auto now = std::chrono::steady_clock::now();
    auto row = [&strOut, cchRow](std::string strText) {
        if (strText.size() > cchRow) strText.resize(cchRow);
        // Clears the row before writing it, and ends with a newline so that the cursor rests below
        // the last row, where UpLocked counts from.
        strOut += "\r\x1b[2K" + strText + "\n";
    };
    for (const Line& line : m_lines) {
        // Pads labels to the widest plus two spaces, so the phases line up: with labels of 4 and 7
        // characters, the first gets 5 spaces and the second 2.
        std::string strText = line.strLabel + std::string(cchLabel - line.strLabel.size() + 2, ' ');
        if (line.strPhase.empty()) {
            strText += line.strIdle;
        } else {
            // A phase that has ended keeps its rate.
            const double dSeconds = std::chrono::duration<double>((line.fEnded ? line.end : now) - line.start).count();
            strText += line.strPhase + "  " + Progress::Line(line.qwDone, line.qwTotal, dSeconds);
        }
        row(strText);
    }
    if (!m_strFooter.empty()) row(m_strFooter);
    m_nDrawnRows = m_lines.size() + (m_strFooter.empty() ? 0 : 1);
    fputs(strOut.c_str(), stderr);
    fflush(stderr);
}

void ProgressBoard::Finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fFinished) return;
    if (m_nDrawnRows == 0) {
        m_fFinished = true;
        return;
    }
    // Must come before m_fFinished is set, as DrawLocked does nothing after that.
    DrawLocked();
    std::string strOut = UpLocked();
    // Blanks every row, which leaves the cursor below them; the second move up puts it back where
    // the board began, so later output leaves no gap.
    for (size_t i = 0; i < m_nDrawnRows; ++i) strOut += "\r\x1b[2K\n";
    strOut += UpLocked();
    fputs(strOut.c_str(), stderr);
    fflush(stderr);
    m_fFinished = true;
}

void ProgressBoard::SetLabel(size_t nLine, std::string strLabel, std::string strIdle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Line& line = m_lines[nLine];
    line.strLabel = std::move(strLabel);
    line.strIdle = std::move(strIdle);
    // With no phase the row shows strIdle until the next Start.
    line.strPhase.clear();
    line.fEnded = false;
    DrawLocked();
}

void ProgressBoard::SetFooter(std::string strFooter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strFooter = std::move(strFooter);
    DrawLocked();
}

// Puts a line on standard output above a live board.
void ProgressBoard::Print(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool fBoard = m_nDrawnRows > 0 && !m_fFinished;
    if (fBoard) {
        // The board cleared from its first row down; the line takes its place.
        fputs((UpLocked() + "\r\x1b[J").c_str(), stderr);
        // Flushed before standard output is written, because the two streams may share a terminal
        // and the line must land after the board is cleared.
        fflush(stderr);
        // The old rows are gone, so the redraw below must start at the cursor, under the printed
        // line, and not move up over it.
        m_nDrawnRows = 0;
    }
    fputs((strLine + "\n").c_str(), stdout);
    fflush(stdout);
    if (fBoard) DrawLocked();
}
