/*
 * Decides from an environment variable whether reception is off; later changes to the variable
 * have no effect once noReceive has run.
 */
#include "no_receive.h"

#include <QtGlobal>

namespace tolvex {

bool noReceiveFrom(const std::optional<QByteArray> &value)
{
    return value && *value == "1";
}

bool noReceive()
{
    static const bool off = noReceiveFrom(qEnvironmentVariableIsSet("TOLVEX_NO_RECEIVE")
                                              ? std::optional<QByteArray>(qgetenv("TOLVEX_NO_RECEIVE"))
                                              : std::nullopt);
    return off;
}

}  // namespace tolvex
