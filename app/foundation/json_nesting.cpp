#include "json_nesting.h"

namespace tolvex {

nlohmann::ordered_json parseJsonWithin(QByteArrayView text, int maxNesting)
{
    using Json = nlohmann::ordered_json;
    // The parser keeps its own stack; its callback sees every container as
    // it opens, and ends the parse at the first one too deep.
    struct TooDeep {};
    try {
        return Json::parse(
            text.begin(), text.end(),
            [maxNesting](int depth, Json::parse_event_t event, Json &) {
                if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
                    && depth >= maxNesting)
                    throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep &) {
        return Json(Json::value_t::discarded);
    }
}

}  // namespace tolvex
