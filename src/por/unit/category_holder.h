#pragma once
// Serialization::CategoryHolder marks a class as one the serialization layer may treat as a
// category of objects; it has neither fields nor operations. It lives in the object model so that
// typed objects over units can carry it without the model depending on the serialization layer.

namespace Serialization {

class CategoryHolder {};

}  // namespace Serialization
