#pragma once

// Included ahead of every test. Qt's QTRY_* macros give up after 5 s; on a
// busy two-core machine a child process or a loopback peer can take longer
// than that to answer, which fails a correct test. The waits end as soon as
// their condition holds, so a longer bound costs nothing when all is well.
#include <QtTest/qtestcase.h>

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 30000)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, 30000)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, 30000)
