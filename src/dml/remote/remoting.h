#pragma once
// The two entry points through which the program reaches the objects of a running service over a
// connected access point: a post office for reads and an object registry for writes. A read-only
// source gets the post office alone; a writable target both, over the same access point.
#include "dml/remote/remote_object_registry.h"

#include <memory>

namespace Dml::Client {

// 0xFC0017 "DML: Cannot access a disposed object.": no access point was given.
inline constexpr uint32_t ErrorDisposedObject = 0x00FC0017;

// Asks the access point for the version of the view manager (271): version 1 gets a
// RemotePostOffice, any other a ChanneledRemotePostOffice. Throws ErrorDisposedObject for a null
// access point and the access point's own error when the interface information cannot be had.
std::unique_ptr<Dml::PostOffice> CreateRemoteViewProvider(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint);

// The registry over the access point; the factory copies the objects given as views and stays the
// caller's (alive as long as the registry). Throws ErrorDisposedObject for a null access point.
std::unique_ptr<RemoteObjectRegistry> CreateRemoteObjectRegistry(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint,
    Por::Construction::UnitFactory* factory);

}  // namespace Dml::Client
