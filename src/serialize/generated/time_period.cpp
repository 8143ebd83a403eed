/*
 * Registers the two time-period names in a table built on first use, with a namespace-scope
 * reference forcing construction during static initialisation and TimePeriodTypes() returning the
 * same instance.
 */
#include "serialize/generated/time_period.h"

namespace Common {
namespace {

const ::Serialization::Generated::TypeTable& TimePeriodTable() {
    static const ::Serialization::Generated::TypeTable table(
        ::Serialization::Generated::TypeGroup::TimePeriod,
        {"Common::TimePeriod", "Common::TimeInterval"});
    return table;
}

// Registered before main, whoever asks first.
const ::Serialization::Generated::TypeTable& TimePeriodTypesAtStartUp = TimePeriodTable();

}  // namespace

const ::Serialization::Generated::TypeTable& TimePeriodTypes() { return TimePeriodTable(); }

}  // namespace Common
