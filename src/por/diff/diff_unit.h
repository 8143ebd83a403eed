#pragma once
// The vocabulary of diff units. A diff unit is an ordinary unit whose marker traits (traits with a
// Nil unit whose name alone carries the meaning) and trait records say what must change to turn
// an old unit into a new one. The diff builder writes the markers of the first group; the merge
// reads all of them. Hand-written updates add the update markers of the second group. A trait
// record is a trait named like the changed trait whose unit is a composite carrying "FullDiff"
// with the properties "PreviousValue" and "NewValue". Constants only; no state.

namespace Por::DiffMarker {

// Written by the diff builder.
inline constexpr char PackedDiff[] = "PackedDiff";
inline constexpr char EmptyDiff[] = "EmptyDiff";
inline constexpr char FullElementCopy[] = "FullElementCopy";
inline constexpr char FixedTraitedFullCopy[] = "FixedTraitedFullCopy";
inline constexpr char TraitsOnlyDiff[] = "TraitsOnlyDiff";
inline constexpr char FullDiff[] = "FullDiff";
inline constexpr char Added[] = "Added";
inline constexpr char Removed[] = "Removed";
inline constexpr char PreviousValue[] = "PreviousValue";
inline constexpr char NewValue[] = "NewValue";

// Read by the merge only, written into hand-built updates by other layers.
inline constexpr char AddOrUpdate[] = "AddOrUpdate";
inline constexpr char StateDeclaration[] = "StateDeclaration";
inline constexpr char IncrementState[] = "IncrementState";
inline constexpr char DecrementState[] = "DecrementState";
inline constexpr char BitwiseAndState[] = "BitwiseAndState";
inline constexpr char BitwiseOrState[] = "BitwiseOrState";

}  // namespace Por::DiffMarker
