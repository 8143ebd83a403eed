#pragma once
// The key handle over a node of the registry's key tree, for the code that builds registry
// instances. The handle holds the node (and through it every node above) alive.
#include "xml/registry/key_tree.h"
#include "xml/registry/registry.h"

#include <memory>

namespace Common::Registry {

// A new key handle over node; a null node is reported ("NodePtr").
std::unique_ptr<RegKey> MakeRegKey(std::shared_ptr<Node> node);

}  // namespace Common::Registry
