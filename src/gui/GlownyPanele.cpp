// The main window's two panes: the cycle's lines and the status text going in, clearing and
// saving them, and acknowledging or muting a Down device from the status pane.
#include "Glowny.h"

#include "Alerty.h"
#include "Ansi.h"
#include "AtomicFile.h"
#include "Dialogs.h"
#include "Error.h"
#include "logformat/LogFormat.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>

namespace {

// A pane's text with CR LF between its lines.
QString paneText(const QPlainTextEdit* pane)
{
    QString raw = pane->document()->toRawText();
    QString out;
    out.reserve(raw.size() + raw.size() / 40);
    for (QChar c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == u'\n')
            out += QStringLiteral("\r\n");
        else
            out += c;
    }
    return out;
}

// CR LF, a lone CR and a lone LF each end one line; a break at the very end adds no empty line.
QStringList breakLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines << text.mid(start, i - start);
            if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

// A status pane line as slDown holds it: without the acknowledgement's mark.
QString entryOfLine(const QString& line)
{
    const QString mark = TMonitor::ZnacznikPotwierdzenia();
    return line.endsWith(mark) ? line.chopped(mark.size()) : line;
}

// (server name, device) of an entry; empty for a line that is none.
std::pair<QString, QString> deviceOfLine(const QString& line)
{
    const LogRecord rec = SplitLogLine(entryOfLine(line));
    return {rec[LogRecord::ServerName], rec[LogRecord::Device]};
}

}  // namespace

void TFormGlowny::SpeedButton4Click()
{
    if (EventLineCount() == 0)
        return;
    if (!Dialogs::Confirm(this, QStringLiteral("Czy chcesz wyczyścić logi?")))
        return;
    memo1_->clear();
    memo1Lines_ = 0;
    memo2_->clear();
    statusText_.clear();
}

QString TFormGlowny::Memo1Text() const
{
    return memo1Lines_ == 0 ? QString() : paneText(memo1_) + QStringLiteral("\r\n");
}

QString TFormGlowny::Memo2Text() const
{
    return paneText(memo2_);
}

int TFormGlowny::StatusLineCount() const
{
    return memo2_->document()->isEmpty() ? 0 : memo2_->document()->blockCount();
}

void TFormGlowny::SpeedButton6Click()
{
    if (EventLineCount() == 0 && StatusLineCount() == 0)
        return;
    const QString text = FormatDateTime(clock_.Now()) + QStringLiteral("\r\r") + Memo1Text() + QStringLiteral("\r\r") +
                         Memo2Text();
    const QStringList lines = breakLines(text);
    const QString path = Dialogs::SaveFileName(
        this, {QStringLiteral("Zapisz"), saveFolder_, QStringLiteral("VelkorMonitorLog"),
               {QStringLiteral("txt (*.txt)"), QStringLiteral("wszytkie pliki (*)")}, QStringLiteral("txt")});
    if (path.isEmpty())
        return;
    QByteArray bytes;
    for (const QString& l : lines) {
        bytes += AnsiEncode(l);
        bytes += "\r\n";
    }
    if (!WriteFileAtomically(path, bytes, false))
        throw TError(QStringLiteral("Cannot create file \"%1\"").arg(QDir::toNativeSeparators(path)));
}

void TFormGlowny::AppendEvent(const QString& line)
{
    AppendEvents(QStringList{line});
}

void TFormGlowny::AppendEvents(const QStringList& lines)
{
    // One edit for the whole cycle: the pane lays out and repaints once.
    QString text;
    for (const QString& line : lines) {
        if (!text.isEmpty())
            text += u'\n';
        text += line;
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    memo1_->appendPlainText(text);
    // Every line is a block; the oldest leave the pane past kMaxEventLines.
    memo1Lines_ = memo1_->document()->blockCount();
}

int TFormGlowny::EventLineCount() const
{
    return memo1Lines_;
}

void TFormGlowny::ScrollEventPane(int lines)
{
    QScrollBar* sb = memo1_->verticalScrollBar();
    sb->setValue(std::min(sb->maximum(), sb->value() + lines));
}

bool TFormGlowny::IsEventPaneFocused() const
{
    return memo1_->hasFocus();
}

void TFormGlowny::SetStatusText(const QString& text)
{
    // A Down list that has not changed since the last cycle leaves the pane (and its selection) alone.
    if (text == statusText_ && !memo2_->document()->isEmpty())
        return;
    statusText_ = text;
    memo2_->setPlainText(text);
}

void TFormGlowny::SetStatusPanel(int panel, const QString& text)
{
    if (panel >= 0 && panel < 5)
        panels_[static_cast<size_t>(panel)]->setText(text);
}

bool TFormGlowny::PotwierdzLinie(const QString& statusLine)
{
    if (!monitor_->PotwierdzWpis(statusLine))
        return false;
    RedrawDownList();
    OdswiezPowiadomienia();  // the device's notices go
    return true;
}

int TFormGlowny::PotwierdzWszystkie()
{
    const int n = monitor_->PotwierdzWszystkie();
    if (n > 0) {
        RedrawDownList();
        OdswiezPowiadomienia();
    }
    return n;
}

void TFormGlowny::RedrawDownList()
{
    // As the cycle's status step lists the Down devices: the list from its end, acknowledged
    // ones marked.
    if (monitor_->Licznik <= 1 || monitor_->slDown().isEmpty())
        return;
    SetStatusText(monitor_->TekstListyDown());
}

bool TFormGlowny::WyciszLinie(const QString& statusLine, int hours)
{
    const TDateTime doKiedy = hours < 0 ? 0 : clock_.Now() + hours / 24.0;
    if (!monitor_->WyciszWpis(statusLine, doKiedy))
        return false;
    PoWyciszeniu();
    return true;
}

bool TFormGlowny::OdwolajWyciszenieLinii(const QString& statusLine)
{
    const auto [serwer, urzadzenie] = deviceOfLine(statusLine);
    if (serwer.isEmpty() || !monitor_->OdwolajWyciszenie(serwer, urzadzenie))
        return false;
    PoWyciszeniu();
    return true;
}

bool TFormGlowny::OdwolajWyciszenie(const QString& serwer, const QString& urzadzenie)
{
    if (!monitor_->OdwolajWyciszenie(serwer, urzadzenie))
        return false;
    PoWyciszeniu();
    return true;
}

bool TFormGlowny::CofnijPotwierdzenie(const QString& serwer, const QString& urzadzenie)
{
    if (!monitor_->CofnijPotwierdzenie(serwer, urzadzenie))
        return false;
    RedrawDownList();
    return true;
}

void TFormGlowny::PoWyciszeniu()
{
    // A cycle refreshes both once it has ended; meanwhile the hint keeps its last complete text.
    if (monitor_->TrwaMonitoring())
        return;
    RefreshTrayHint();
    alerty_->Odswiez(*monitor_);  // a muted device's notices go
}

std::unique_ptr<QMenu> TFormGlowny::MenuStatusu(const QString& line)
{
    auto menu = std::make_unique<QMenu>(this);
    const bool down = monitor_->Licznik > 1 && monitor_->slDown().contains(entryOfLine(line));
    QAction* potwierdz = menu->addAction(QStringLiteral("Potwierdź (bez alarmów do powrotu)"));
    potwierdz->setEnabled(down && !monitor_->PotwierdzonyWpis(line));
    connect(potwierdz, &QAction::triggered, this, [this, line]() { PotwierdzLinie(line); });

    QMenu* wycisz = menu->addMenu(QStringLiteral("Wycisz urządzenie"));
    wycisz->setEnabled(down);
    const std::pair<const char*, int> okresy[] = {
        {"na 1 godzinę", 1}, {"na 4 godziny", 4}, {"na 1 dzień", 24}, {"do odwołania", -1}};
    for (const auto& [tekst, godziny] : okresy) {
        QAction* a = wycisz->addAction(QString::fromUtf8(tekst));
        connect(a, &QAction::triggered, this, [this, line, h = godziny]() { WyciszLinie(line, h); });
    }
    const auto [serwer, urzadzenie] = deviceOfLine(line);
    if (!serwer.isEmpty() && monitor_->Wyciszone(serwer, urzadzenie)) {
        QAction* odwolaj = menu->addAction(QStringLiteral("Odwołaj wyciszenie"));
        connect(odwolaj, &QAction::triggered, this, [this, line]() { OdwolajWyciszenieLinii(line); });
    }

    menu->addSeparator();
    QAction* kopiuj = menu->addAction(QStringLiteral("Kopiuj"));
    kopiuj->setEnabled(memo2_->textCursor().hasSelection());
    connect(kopiuj, &QAction::triggered, memo2_, &QPlainTextEdit::copy);
    return menu;
}

void TFormGlowny::StatusMenu(const QPoint& pos)
{
    const std::unique_ptr<QMenu> menu = MenuStatusu(memo2_->cursorForPosition(pos).block().text());
    menu->exec(memo2_->viewport()->mapToGlobal(pos));
}

int TFormGlowny::memo1Height() const
{
    return splitter_->sizes().value(0);
}

QString TFormGlowny::statusPanel(int k) const
{
    return panels_.at(static_cast<size_t>(k))->text();
}
