#pragma once

// Qt's QTRY_* macros report a failure to QTest's own bookkeeping, which a GoogleTest run never
// reads: the macro returns from the test and the test passes. Included after <QTest>, these wait
// the same way (the event loop runs meanwhile) and fail the GoogleTest test.

#include <QTest>

#include <gtest/gtest.h>

#undef QTRY_VERIFY_WITH_TIMEOUT
#define QTRY_VERIFY_WITH_TIMEOUT(expr, timeout)                                                  \
    ASSERT_TRUE(QTest::qWaitFor([&]() { return bool(expr); }, int(timeout)))                   \
        << "waited " << (timeout) << " ms for: " #expr

#undef QTRY_COMPARE_WITH_TIMEOUT
#define QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout)                                     \
    do {                                                                                         \
        (void)QTest::qWaitFor([&]() { return (actual) == (expected); }, int(timeout));          \
        ASSERT_EQ(actual, expected) << "after waiting " << (timeout) << " ms";                   \
    } while (false)

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 5000)
#undef QTRY_COMPARE
#define QTRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, 5000)
