/*
 * Registers APIKey with the reflection layer, mapping each field to its lower-case name.
 */
#include "api_keys/types/types.hpp"

KOVA_DEFINE_RECORD(api_keys::types::APIKey, "APIKey",
                   KOVA_FIELD(Id, "id"),
                   KOVA_FIELD(Groups, "groups"),
                   KOVA_FIELD(Expiration, "expiration"),
                   KOVA_FIELD(Created, "created"));
