#pragma once

// The monitoring cycle as one object. It owns what a running cycle is in the middle of and moves
// it through its steps:
//
//   passwords (one server after another; a keyring job may answer later)
//   -> downloads (one batch for every server; its results come later)
//   -> the walk of each server in slot order, the status pane, the status bar
//   -> the report, then the end.
//
// A step that waits returns; the cycle goes on from the callback of the keyring job or of the
// batch, on the thread of the event loop, never from an event loop of its own. So a box or a menu
// the user opens while a cycle waits never holds it up, and no handler runs inside a cycle.
//
// Its states, and what the program may ask of it in each:
//
//   state        tick / manual check   options command         exit / termination signal
//   Bezczynny    a cycle starts        a cycle starts          ends at once
//   Hasla        refused               gives way, a new one    stops asking; reports; ends
//   Pobieranie   refused               gives way, a new one    cancels the batch; reports; ends
//   Przeglad     refused               walks the rest, reports walks the rest; reports; ends
//                                      in one go; a new one
//
// Przeglad is the walk of the servers once the batch is in: one server at a time, the window's
// thread free in between. A walk that has begun is never dropped: what it has learnt is already in
// the lists and the last tests.
//
// A cycle that gives way changes nothing and reports nothing: the one that replaces it reads the
// settings and the server table afresh. Answers that come for a cycle that has given way or ended
// (a keyring job that ends late, the results of a cancelled batch) are dropped.

#include "Fetch.h"
#include "Monitor.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

struct TOdwiedzany;

class TCykl {
public:
    enum class TKrok { Bezczynny, Hasla, Pobieranie, Przeglad };

    explicit TCykl(TMonitor::Impl& d);
    ~TCykl();
    TCykl(const TCykl&) = delete;
    TCykl& operator=(const TCykl&) = delete;

    TKrok Krok() const { return krok_; }
    bool Trwa() const { return krok_ != TKrok::Bezczynny; }

    // A new cycle; the running one gives way first. Raises the cycle's error when the cycle has
    // ended inside this call.
    void Start();
    void Ustap();
    void Zakoncz(std::function<void()> potem);
    void Wznow() { zamykanie_ = false; }
    // No cycle starts while held (the machine goes to sleep, the network is gone).
    void Wstrzymaj(bool on) { wstrzymany_ = on; }
    bool Wstrzymany() const { return wstrzymany_; }

private:
    struct TBiezacy;
    struct TOczekiwanie;

    void Hasla();
    void Haslo(const QString& haslo, const QString& blad, bool pek);
    void Pobieranie();
    void Zatwierdz();
    void Wyniki(std::vector<TFetchResult> results, std::exception_ptr failure);
    void Przeglad();
    void Odwiedz(const TOdwiedzany& v);
    void DoKonca();
    void Koniec(std::exception_ptr failure);
    // Runs a step from a callback: an error it raises ends the cycle with its report.
    void Dalej(const std::function<void()>& krok);

    TMonitor::Impl& d_;
    TKrok krok_ = TKrok::Bezczynny;
    std::unique_ptr<TBiezacy> biezacy_;
    quint64 numer_ = 0;   // raised by every cycle and by giving way: later answers are told by it
    bool zamykanie_ = false;
    bool wstrzymany_ = false;
    std::function<void()> potem_;
    int wywolania_ = 0;   // Start calls on the stack
    std::exception_ptr doRzucenia_;
    std::shared_ptr<int> zycie_ = std::make_shared<int>(0);  // callbacks hold it weakly
};
