/*
 * Checks a strict conversion of text to int: an optional sign and ASCII digits within the 32-bit
 * range give a number, and the other texts in the table throw an error that quotes the input
 * unchanged. One loop serves both outcomes, with nullopt marking the rows that must throw.
 */
#include "Error.h"

#include <gtest/gtest.h>

#include <optional>

struct IntCase {
    const char16_t* text;
    std::optional<int> value;  // nullopt: conversion error
};

TEST(StrToInt, ConvertsDecimalTextOnly)
{
    const IntCase cases[] = {
        {u"0", 0},
        {u"60", 60},
        {u"+7", 7},
        {u"-15", -15},
        {u"007", 7},
        {u"2147483647", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"2147483648", std::nullopt},
        {u"-2147483649", std::nullopt},
        {u"99999999999999999999", std::nullopt},
        {u"", std::nullopt},
        {u"-", std::nullopt},
        {u"+", std::nullopt},
        {u" 5", std::nullopt},
        {u"5 ", std::nullopt},
        {u"1.5", std::nullopt},
        {u"0x10", std::nullopt},
        {u"$10", std::nullopt},
        {u"1e3", std::nullopt},
        {u"no", std::nullopt},
        {u"\u0661", std::nullopt},  // Arabic-Indic digit one
    };
    for (const IntCase& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        if (c.value) {
            EXPECT_EQ(StrToInt(text), *c.value) << text.toStdString();
        } else {
            try {
                StrToInt(text);
                // Reached only when nothing was thrown. ADD_FAILURE records the miss without
                // leaving the test, so the remaining rows still run.
                ADD_FAILURE() << "no error for '" << text.toStdString() << "'";
            } catch (const TConvertError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
            }
        }
    }
}
