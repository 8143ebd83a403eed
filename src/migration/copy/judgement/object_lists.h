#pragma once
// How the target judgements name objects in their lines: a name quoted, and a list of a few
// items with how many more there are. Pure text; callable from any thread.
#include "common/string.h"

#include <string>
#include <vector>

namespace Dml::Migration::Detail {

// A list for a line: the first three items and how many more.
Common::String ItemList(const std::vector<Common::String>& items);

// The name in single quotes.
Common::String Quoted(const std::string& name);

}  // namespace Dml::Migration::Detail
