#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

// The lines a server's rules leave out (its Pomijaj key: one pattern a line). A pattern is a
// wildcard over a whole field ("test-*", "?" one character, without regard to case), or a regular
// expression when it starts with "re:" (found anywhere in the field unless anchored; "(?i)" for
// no regard to case). It looks at the device's name, the event's text and the message, any of
// them, unless it starts with the field's name: "urządzenie:", "zdarzenie:" or "komunikat:"
// (the field's name before "re:": "komunikat:re:^timeout").
class TFiltrLinii {
public:
    TFiltrLinii() = default;
    explicit TFiltrLinii(const QStringList& wzorce);  // patterns that do not compile are left out

    bool Pusty() const { return wzorce_.empty(); }
    bool Pomija(QStringView urzadzenie, QStringView zdarzenie, QStringView komunikat) const;

private:
    enum class Pole { Kazde, Urzadzenie, Zdarzenie, Komunikat };
    struct Wzorzec {
        Pole pole = Pole::Kazde;
        QRegularExpression re;
        bool calosc = false;  // a wildcard: the whole field must match
    };
    static bool Rozloz(const QString& tekst, Wzorzec& w, QString* blad);
    static bool Pasuje(const Wzorzec& w, QStringView pole);

    std::vector<Wzorzec> wzorce_;

    friend QString BladWzorca(const QString& wzorzec);
};

// Why a pattern cannot be used, a sentence in Polish with the reason; empty when it can. An
// empty (or blank) pattern cannot.
QString BladWzorca(const QString& wzorzec);

// The patterns of a Pomijaj value: its lines, blank ones left out.
QStringList WzorceZKlucza(const QString& wartosc);
