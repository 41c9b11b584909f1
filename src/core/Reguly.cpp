#include "Reguly.h"

namespace {

const QString kUrzadzenie = QStringLiteral("urządzenie:");
const QString kUrzadzenieAscii = QStringLiteral("urzadzenie:");
const QString kZdarzenie = QStringLiteral("zdarzenie:");
const QString kKomunikat = QStringLiteral("komunikat:");
const QString kRe = QStringLiteral("re:");

// "*" any run of characters, "?" one, everything else itself; over the whole field.
QString Wildcard(const QString& pattern)
{
    QString out = QStringLiteral("\\A");
    for (const QChar c : pattern) {
        if (c == u'*')
            out += QStringLiteral(".*");
        else if (c == u'?')
            out += u'.';
        else
            out += QRegularExpression::escape(QString(c));
    }
    return out + QStringLiteral("\\z");
}

}  // namespace

bool TFiltrLinii::Rozloz(const QString& tekst, Wzorzec& w, QString* blad)
{
    QString t = tekst.trimmed();
    if (t.isEmpty()) {
        if (blad)
            *blad = QStringLiteral("Wzorzec jest pusty.");
        return false;
    }
    w.pole = Pole::Kazde;
    if (t.startsWith(kUrzadzenie, Qt::CaseInsensitive)) {
        w.pole = Pole::Urzadzenie;
        t = t.mid(kUrzadzenie.size());
    } else if (t.startsWith(kUrzadzenieAscii, Qt::CaseInsensitive)) {
        w.pole = Pole::Urzadzenie;
        t = t.mid(kUrzadzenieAscii.size());
    } else if (t.startsWith(kZdarzenie, Qt::CaseInsensitive)) {
        w.pole = Pole::Zdarzenie;
        t = t.mid(kZdarzenie.size());
    } else if (t.startsWith(kKomunikat, Qt::CaseInsensitive)) {
        w.pole = Pole::Komunikat;
        t = t.mid(kKomunikat.size());
    }
    if (t.startsWith(kRe)) {
        const QString expression = t.mid(kRe.size());
        if (expression.isEmpty()) {
            if (blad)
                *blad = QStringLiteral("Wyrażenie regularne po „re:” jest puste.");
            return false;
        }
        w.re = QRegularExpression(expression, QRegularExpression::UseUnicodePropertiesOption);
        w.calosc = false;
    } else {
        if (t.isEmpty()) {
            if (blad)
                *blad = QStringLiteral("Wzorzec nie ma nic po nazwie pola.");
            return false;
        }
        w.re = QRegularExpression(Wildcard(t),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
        w.calosc = true;
    }
    if (!w.re.isValid()) {
        if (blad)
            *blad = QStringLiteral("Wyrażenie regularne „%1” jest błędne: %2 (znak %3).")
                        .arg(t.mid(kRe.size()), w.re.errorString())
                        .arg(w.re.patternErrorOffset() + 1);
        return false;
    }
    w.re.optimize();
    return true;
}

TFiltrLinii::TFiltrLinii(const QStringList& wzorce)
{
    for (const QString& tekst : wzorce) {
        Wzorzec w;
        if (Rozloz(tekst, w, nullptr))
            wzorce_.push_back(std::move(w));
    }
}

bool TFiltrLinii::Pasuje(const Wzorzec& w, QStringView pole)
{
    return w.re.match(pole).hasMatch();
}

bool TFiltrLinii::Pomija(QStringView urzadzenie, QStringView zdarzenie, QStringView komunikat) const
{
    for (const Wzorzec& w : wzorce_) {
        switch (w.pole) {
        case Pole::Kazde:
            if (Pasuje(w, urzadzenie) || Pasuje(w, zdarzenie) || Pasuje(w, komunikat))
                return true;
            break;
        case Pole::Urzadzenie:
            if (Pasuje(w, urzadzenie))
                return true;
            break;
        case Pole::Zdarzenie:
            if (Pasuje(w, zdarzenie))
                return true;
            break;
        case Pole::Komunikat:
            if (Pasuje(w, komunikat))
                return true;
            break;
        }
    }
    return false;
}

QString BladWzorca(const QString& wzorzec)
{
    TFiltrLinii::Wzorzec w;
    QString blad;
    return TFiltrLinii::Rozloz(wzorzec, w, &blad) ? QString() : blad;
}

QStringList WzorceZKlucza(const QString& wartosc)
{
    QStringList out;
    for (const QString& line : wartosc.split(u'\n'))
        if (!line.trimmed().isEmpty())
            out << line.trimmed();
    return out;
}
