/*
 * Installs itself as the handler for message boxes and file dialogs while it lives, and clears
 * both handlers when it goes. A request is first recorded, then answered from the front of a queue
 * the test filled beforehand, so answers must be queued in the order the dialogs appear.
 */
#pragma once

#include "Dialogs.h"

#include <QString>

#include <deque>
#include <vector>

// Answers message boxes and file dialogs for a test and remembers what was asked.
class BoxRecorder {
public:
    BoxRecorder()
    {
        Dialogs::SetBoxHandler([this](const Dialogs::Box& box) {
            boxes.push_back(box);
            // Runs before the queue is looked at, so the hook can still push the answer for this
            // very box.
            if (onBox)
                onBox(box);
            if (answers.empty())
                return box.buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
            const auto a = answers.front();
            answers.pop_front();
            return a;
        });
        Dialogs::SetFileHandler([this](const Dialogs::FileChoice& choice, bool save) {
            files.push_back(choice);
            savedDialog = save;
            if (fileAnswers.empty())
                return QString();
            QString a = fileAnswers.front();
            fileAnswers.pop_front();
            return a;
        });
    }
    ~BoxRecorder()
    {
        Dialogs::SetBoxHandler({});
        Dialogs::SetFileHandler({});
    }
    // The handlers hold this object's address, so a copy would not receive their records.
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::deque<QMessageBox::StandardButton> answers;
    std::deque<QString> fileAnswers;
    std::vector<Dialogs::Box> boxes;
    std::vector<Dialogs::FileChoice> files;
    bool savedDialog = false;
    std::function<void(const Dialogs::Box&)> onBox;
};
