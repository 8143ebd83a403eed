/*
 * Interns the names of traits and properties and keeps one shared copy of frequent String texts
 * for the units it makes. CreateTrait and CreateProperty pass their title through Intern, which
 * tries the constant table and then the table grown at run time; the holder stores the resulting
 * pointer beside its owning reference. CreateString asks FindPredefined and falls back to the
 * plain in-memory factory on a miss. Lock guards the growing table alone, since the other two are
 * filled by the constructor and not changed later. LoadDefaultUnitFactory builds the process-wide
 * instance on a vocabulary that is never deleted, so its entries go out without a reference.
 */
#include "por/unit/vocabulary_unit_factory.h"

#include "por/unit/module_error.h"

#include <algorithm>
#include <cstring>

namespace Por::Construction {

namespace {

// The names every object tree repeats, in byte order. Their titles point at these constants.
constexpr const char* FixedNames[] = {
    "AbsoluteSize", "Account", "AccumulatedActivities", "AccumulatedMachinesCount", "Action",
    "ActivationStatus", "Added", "Additional", "AdditionalInformation", "Address",
    "AffectOtherBackup", "AfterApplyingRetentionRules", "AfterBackups", "AfterDifferentialBackup",
    "AfterFullBackup", "AfterIncrementalBackup", "AfterTransactionLogsBackup", "Alarms",
    "Algorithm", "ApplicationData", "Archive", "ArchiveEncryptionAlgorithm", "ArchiveLocation",
    "ArchiveName", "ArchiveProtection", "ArchiveSize", "ArchiveSplitting", "ArchiveUri",
    "AskForFirstMedia", "Attributes", "BackupCataloging", "BackupFrameID",
    "BackupMountPointContent", "BackupNumber", "BackupOptions", "BackupPlanID", "BackupPlanName",
    "BackupPriority", "BackupSchedule", "BackupSet", "BackupToFile", "BackupType",
    "BackupTypeRule", "BytesProcessed", "BytesSaved", "CacheDriveMinimumFreeSpaceBytes",
    "CacheFSMeta", "Category", "CdpEnabled", "CentralizedDeployment", "CentralizedProtectionPlan",
    "CleanupRules", "ClusterID", "ClusterName", "Command", "CommandArguments", "CommandID",
    "Commands", "Comments", "CommonCredentials", "CommonErrorHandling", "CommonNotify",
    "CommonParameters", "CommonSecurityConfiguration", "CommonTrace", "Community",
    "CompletionResult", "Components", "CompressedDataSize", "CompressionLevel", "Conditions",
    "ConnectionMode", "ContinueExecuting", "ContinueOnCommandError", "ConversionToVM", "Counter",
    "CpuCount", "CreationTime", "Credentials", "Current", "CurrentBackupFrame", "CurrentFrame",
    "DataSize", "DataType", "DeduplicatedSize", "DeleteOldSlicesDuringBackup", "DeleteWhen",
    "Description", "Details", "DisableDedupeAtSource", "DisasterRecoveryPlan", "DiskBackup",
    "DiskLevelOptions", "DiskSpeed", "DismountMedia", "DmlTimeStamp", "DrpFilePath",
    "DualDestinationType", "ElapsedTime", "Email", "Enabled", "Encryption", "EncryptionAlgorithm",
    "EncryptionAlgorithmEx", "Environment", "ErrorHandling", "EscalatedIssue",
    "EscalationSolution", "EventTrace", "ExcludeHidden", "ExcludeSystem", "ExclusionMasks",
    "Exclusions", "FastBackup", "FileLevelBackupSnapshot", "FileLevelOptions",
    "FileLocationCredentials", "FilesSecurity", "FinishTime", "FixedDriveBehaviorOnRemovable",
    "ForIndexingDataSize", "ForeignKey", "FrameID", "From", "FtpConfiguration", "Guid", "Hint",
    "Host", "ID", "IgnoreBadSectors", "Importance", "InclusionRules", "Inclusions",
    "IncomingServerAddress", "IncomingServerLogon", "IncomingServerPort", "IncrementalBackup",
    "IndexItem", "Instance", "InstanceID", "InstanceName", "Is", "IsAccumulated", "IsBackupToFile",
    "IsBusiness", "IsContainer", "IsDeleted", "IsEnabled", "IsGlobalConfigurationUsed",
    "IsOptional", "IsSliceDeleted", "IsolationPreference", "ItemType", "KeepLastSlice", "Kind",
    "Label", "LastResult", "LastSliceCreationTime", "LastStartTime", "Level", "LocalID",
    "Location", "LocationCredentials", "LogOnToIncoming", "LvmSnapshots", "MachineID",
    "MachineName", "MachineStatus", "MaintenanceWindow", "ManualBackupNumber", "ManualStartNumber",
    "Matter", "MaxDelayPeriod", "MaxRetries", "MediaConfiguration", "MediaEjectingRules",
    "MediaIDs", "MediaSelectionRule", "MemorySize", "Message", "MessageID", "MetaInformation",
    "Mode", "Name", "NamedRules", "NetworkSpeed", "Nil", "Node", "Notification", "Notify",
    "Obscured", "OnSchedule", "OperationResult", "Options", "Origin", "OriginalDataSize",
    "OutgoingServerAddress", "OutgoingServerLogon", "OutgoingServerPort", "OverwriteDataOnTape",
    "Owner", "OwnerID", "OwnerName", "Parameters", "ParentActivity", "ParentProcess",
    "ParentProtectActivityID", "Password", "Path", "Period", "PeriodBetweenRetryAttempts",
    "PeriodType", "Plan", "PlanID", "PostCommands", "PreCommands", "PrePostCommands",
    "PrePostDataCommands", "PreferredQueue", "PreserveSecuritySettings", "PreventFromSleeping",
    "PreviousSliceUri", "PreviousStateStorage", "PrimaryKey", "Priority", "ProcessID",
    "ProcessPriority", "Progress", "ProgressSpeed", "ProtectedByPassword", "Protection",
    "ProtectionPlanID", "ProtectionSetAccessType", "ReattemptOnError", "ReattemptTimeFrame",
    "ReattemptsCount", "RebootAfterOperation", "Reference", "RelativeSize", "ResetArchiveBit",
    "Result", "RetryAttempts", "RetryFailedTask", "RetryPeriod", "Route", "Rules", "RulesType",
    "RunAnyway", "RunAnywayAfterPeriod", "SaveSoftwareRaidConfiguration", "SaveToFile", "Schedule",
    "Scheme", "SchemeDeployTime", "SchemeDeploymentID", "SectorBySector", "ServerCommandPort",
    "Settings", "Severity", "SilentMode", "SimultaneousBackups", "SimultaneousBackupsNumber",
    "Size", "SkipSliceAge", "Slice", "SliceAge", "SliceUri", "SlicesCount", "SlicesNumber",
    "SlicesUri", "SnapshotStorage", "Snmp", "Source", "Sources", "Specific", "SpecificParameters",
    "SplitSize", "Stages", "StartTime", "State", "Status", "StepDescription", "StepIndex",
    "StepsCount", "StoragePath", "StoreAsDecrypted", "StreamPath", "StringMap", "Subject",
    "SyntheticBackup", "Target", "TargetHost", "TargetHostAccount", "TargetHostCertificate",
    "TargetUri", "TaskAffecting", "TaskFailureHandling", "TaskId", "TaskName",
    "TaskStartConditions", "TemplateInstantiation", "TemplateSource", "Time", "Timestamp", "Title",
    "Total", "TraceLevel", "TraceState", "Traits", "Type", "Unique", "Uri",
    "UseCurrentUserCredentials", "UseDefaultCommands", "UseDualDestination", "UseLvmSnapshots",
    "UseMultiVolumeSnapshot", "UseNativeVssProvider", "UsePassword", "UsePostCommands",
    "UsePreCommands", "UseSpecifiedOutgoing", "UseVolumeShadowService", "UseVssFlags", "UserName",
    "VCenterFolder", "Value", "Version", "VirtualMachineName", "VirtualServerHost",
    "VirtualServerStorage", "VirtualServerStorageCreds", "VirtualServerType", "VolatileData",
    "Volumes", "WaitActionType", "WaitCommandComplete", "WaitUntilMet", "WakeOnLan",
    "WindowsEventLog", "Winpopup", "WorkingDirectory", "is_null",
    "{1C8F98F2-EDC6-4528-B60B-E5CD5F4107D8}", "{567C35BC-AF7B-408c-8C39-158D65EE0478}",
    "{5CCE890E-606B-43f3-8A4F-953C7AE64E2F}", "{6E4CED88-A5C0-4b0e-93A2-F720B3E3D759}",
    "{80CB43C6-941D-48D8-B3D8-F464D3C069CD}", "{88A38697-C629-46b4-8B73-A22A6B0B47B0}",
    "{A39E6CDD-F057-4473-A1D2-CEADE12352B9}", "{A9559D30-2BED-462a-9005-DE1DCA7E847D}",
    "{ABD33027-EF4E-487e-83C3-E632AD9F8B4B}", "{CF46EE27-08A0-4590-A3F7-908862CBEFD2}",
    "{F04C5B58-A900-4747-BAB8-856B3B46344D}", "{FA6B630E-AEDF-4580-BBA1-0466501E8BC7}",
};
// The count must be changed together with the table. The order of the names carries no meaning for
// lookup, which goes by hash, but the texts must stay constants because the titles built from them
// keep no copy.
static_assert(std::size(FixedNames) == 355, "fixed name table");

// Frequent String values: the all-zero GUID text, common words and the type names of the data
// classes. The list only decides which values share their text, never what a unit holds.
constexpr const char* PredefinedValues[] = {
    "00000000-0000-0000-0000-000000000000", "true", "false", "Enabled", "Disabled", "None",
    "Default", "Unknown", "Ok", "Error", "Warning", "Information", "Running", "Completed",
    "Failed", "Succeeded", "Idle", "Local", "Remote", "Machine", "Group", "Instance", "Plan",
    "Location", "Activity", "Alert", "ArchiveManagement::Archive", "ArchiveManagement::Slice",
    "Common::TimeInterval", "Common::TimePeriod", "Core::AccessControlList", "Core::Progress",
    "Core::User", "Dml::ViewManagement::Subscription", "Dml::ViewManagement::SubscriptionContent",
    "Dml::ViewManagement::SubscriptionSpec", "Dml::ViewManagement::Topic",
    "Dml::ViewManagement::TopicID", "Dml::ViewManagement::TopicSpec",
    "Dml::ViewManagement::ViewUpdate", "Dovo::Dto::ProtectionPlan", "EventManagement::Event",
    "GroupManagement::Group", "GroupManagement::ResourceTypes", "InstanceManagement::Instance",
    "InstanceManagement::InstanceAspect", "JobManagement::Job", "JobManagement::JobHandler",
    "LocationManagement::ActivatedSubscription", "LocationManagement::AttachLocationOptions",
    "LocationManagement::AvailableSubscription", "LocationManagement::CentralizedLocation",
    "LocationManagement::CreateLocationInputParameters",
    "LocationManagement::CreateLocationOutputParameters",
    "LocationManagement::GetLocationsOptions", "LocationManagement::Location",
    "LocationManagement::LocationFilter", "LocationManagement::LocationInfo",
    "LocationManagement::LocationSettings", "LocationManagement::LocationStats",
    "LocationManagement::OnlineAccountStatistics", "LocationManagement::PagingOptions",
    "LocationManagement::RemovableLocationSettings", "LocationManagement::RemovableSettingsRecord",
    "LocationManagement::SortingOptions", "MachineManagement::Machine",
    "Msp::Agent::Dto::Configuration", "ScheduleManagement::AllLoggedOffCondition",
    "ScheduleManagement::AllUsersIdleCondition", "ScheduleManagement::ApplicationInstallAlarm",
    "ScheduleManagement::BatteryLevelEnoughCondition", "ScheduleManagement::Capabilities",
    "ScheduleManagement::CustomAlarm", "ScheduleManagement::DailyCalendar",
    "ScheduleManagement::Date", "ScheduleManagement::DestinationAvailableCondition",
    "ScheduleManagement::DeviceChangedAlarm", "ScheduleManagement::DevicePresentCondition",
    "ScheduleManagement::EventLogMessageAlarm", "ScheduleManagement::IPRangesMatchedCondition",
    "ScheduleManagement::LogoffAlarm", "ScheduleManagement::LogonAlarm",
    "ScheduleManagement::MonthlyDate", "ScheduleManagement::MonthlyDayOfWeek",
    "ScheduleManagement::MonthlyMaskDatePeriodic", "ScheduleManagement::MonthlyPeriodicDateMask",
    "ScheduleManagement::MonthlyPeriodicDatePeriodic",
    "ScheduleManagement::MonthlyPeriodicDayOfWeek", "ScheduleManagement::NotOnBannedWiFiCondition",
    "ScheduleManagement::NotOnMeteredConnectionCondition",
    "ScheduleManagement::OnAllowedWiFiCondition", "ScheduleManagement::OnceADayCondition",
    "ScheduleManagement::OnceAlarm", "ScheduleManagement::OnceInLifeCondition",
    "ScheduleManagement::OnlineCondition", "ScheduleManagement::PowerCablePluggedInCondition",
    "ScheduleManagement::PowerOffAlarm", "ScheduleManagement::RebootAlarm",
    "ScheduleManagement::RepeatDuringDay", "ScheduleManagement::Schedule",
    "ScheduleManagement::ShutdownAlarm", "ScheduleManagement::SpaceChangeAlarm",
    "ScheduleManagement::StartupAlarm", "ScheduleManagement::TimeAlarm",
    "ScheduleManagement::TimeDistributionParameters", "ScheduleManagement::TimeIntervalCondition",
    "ScheduleManagement::TimeOfDay", "ScheduleManagement::TimeSinceLastPolicyBackupAlarm",
    "ScheduleManagement::TimeSinceLastPolicyBackupCondition",
    "ScheduleManagement::TimeSinceTaskFinishedAlarm", "ScheduleManagement::WeeklyCalendar",
    "ServiceManagement::InterfaceInfo", "ServiceManagement::VersionInfo",
    "TaskManagement::DeployedTask", "Tol::History::Plain::Activity",
};
// New values may be added at any position, because the constructor sorts them as it inserts; only
// this count has to follow.
static_assert(std::size(PredefinedValues) == 115, "predefined value table");

// Length first, then the code units' bytes as they lie in memory.
bool PredefinedBefore(const Common::String& a, const Common::String& b) {
    // Comparing lengths first settles most cases cheaply and gives memcmp two ranges of the same
    // size. The order is therefore not alphabetical: "true" (4 units) comes before "Error" (5
    // units).
    if (a.size() != b.size())
        return a.size() < b.size();
    // memcmp counts bytes, so two texts of 4 units compare 8 bytes. "None" sorts before "true"
    // because N is below t. Byte order may differ between platforms, which does no harm as long as
    // filling and searching share this one function.
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) < 0;
}

}  // namespace

// ---- vocabulary -----------------------------------------------------------------------------

bool StringVocabulary::KeyEqual::operator()(const Key& a, const Key& b) const {
    // The hash is left out on purpose: it only picks the bucket, and the text decides, so two
    // names whose hashes collide still get separate entries.
    return std::strcmp(a.Text, b.Text) == 0;
}

// Both tables are filled before the object can be used by other threads, so no lock is taken here,
// and later reads of Fixed and Predefined need none either.
StringVocabulary::StringVocabulary(bool lasting) : Lasting(lasting) {
    Fixed.max_load_factor(1.0f);
    Growing.max_load_factor(1.0f);
    // The load factor has to be set before this call, because reserve works out the number of
    // buckets from it. With both in place the loop below adds its names without a rehash.
    Fixed.reserve(std::size(FixedNames));
    for (const char* name : FixedNames) {
        // Zero stands for a hash not yet computed, the same convention Intern tests for; the next
        // line fills it in. The title may refer to the literal directly because literals live as
        // long as the process.
        Title title = Title::Reference(name, 0);
        title.Hash = HashTitle(title);
        // The key is read from the entry before emplace takes the pointer over, since std::move by
        // itself moves nothing. Moving the pointer leaves the title where it is, so the key's text
        // stays valid.
        auto entry = std::make_shared<const Title>(title);
        // A repeated name keeps its first entry.
        Fixed.emplace(Key{entry->GetText(), entry->Hash}, std::move(entry));
    }
    // Room for the whole list is reserved at once, so the repeated inserts shift elements but do
    // not reallocate.
    Predefined.reserve(std::size(PredefinedValues));
    for (const char* text : PredefinedValues) {
        // Each string gets its own allocation, so its address stays the same while later inserts
        // shift the vector's elements.
        auto value = std::make_shared<const Common::String>(Common::FromUtf8(text));
        // Inserting each value at its lower bound keeps the vector sorted throughout. After the
        // first three values, the GUID text (36 units), "true" (4) and "false" (5), it holds
        // "true", "false", GUID; "Enabled" (7) then goes between "false" and the GUID.
        auto at = std::lower_bound(Predefined.begin(), Predefined.end(), *value,
                                   [](const SharedString& entry, const Common::String& probe) {
                                       return PredefinedBefore(*entry.first, probe);
                                   });
        // The plain pointer is taken while value still owns the string, because the next line
        // moves that ownership into the pair. Both halves then refer to the same string.
        const Common::String* pointer = value.get();
        Predefined.insert(at, SharedString(pointer, std::move(value)));
    }
}

// Equal names get the same title address for as long as the vocabulary lives: a name in Fixed
// never reaches Growing, and Growing is searched again under the exclusive lock before anything is
// added.
StringVocabulary::Entry StringVocabulary::Intern(const Title& title) {
    // The probe borrows the caller's text and must not be stored. A hash already present is
    // trusted as it is, so it has to be what HashTitle gives for that text; with a different one a
    // fixed name such as "Name" could be missed in Fixed and added to Growing as a second entry.
    const Key probe{title.GetText(), title.Hash != 0 ? title.Hash : HashTitle(title)};
    // No lock is needed for this table, which keeps the commonest names free of contention.
    auto fixed = Fixed.find(probe);
    if (fixed != Fixed.end())
        return Share(fixed->second);

    {
        // Names already interned are found under the shared lock, so threads that build units
        // with the same run-time names do not queue behind each other.
        std::shared_lock<std::shared_mutex> reading(Lock);
        // Share has to run inside this block: once the shared lock is gone, a writer may rehash
        // the table and invalidate the iterator. The returned pair refers to the title itself,
        // which a rehash does not move.
        auto grown = Growing.find(probe);
        if (grown != Growing.end())
            return Share(grown->second);
    }
    // A std::shared_mutex cannot be upgraded, and asking for the exclusive lock while holding the
    // shared one would deadlock, hence the block above that releases it first. In the gap between
    // the two locks other threads may write.
    std::unique_lock<std::shared_mutex> writing(Lock);
    // If two threads both miss "Foo" above, the first to get the lock adds it, and the second
    // finds that entry here and returns the same address.
    auto grown = Growing.find(probe);  // another thread may have added it meanwhile
    if (grown != Growing.end())
        return Share(grown->second);
    // The entry always owns its text: a title that merely references its text may point into a
    // buffer of the caller, and an entry lives as long as the vocabulary.
    auto entry = std::make_shared<Title>(std::string(title.GetText()));
    // The hash is set while the entry can still be modified; from the next line on it is reachable
    // through pointers to const only.
    entry->Hash = probe.Hash;
    std::shared_ptr<const Title> shared = std::move(entry);
    // The key takes its text from the new entry and not from the probe, whose pointer may be stale
    // once the caller's buffer is gone. The pointer is copied, not moved, because the return below
    // still needs it.
    Growing.emplace(Key{shared->GetText(), shared->Hash}, shared);
    return Share(shared);
}

// Works without a lock, since Predefined does not change after construction. With 115 values the
// search takes at most seven comparisons.
StringVocabulary::SharedString StringVocabulary::FindPredefined(const Common::String& text) const {
    auto at = std::lower_bound(Predefined.begin(), Predefined.end(), text,
                               [](const SharedString& entry, const Common::String& probe) {
                                   // This must be the same order the constructor inserted by; with
                                   // any other the binary search would miss values that are
                                   // present.
                                   return PredefinedBefore(*entry.first, probe);
                               });
    // The lower bound is only the first value not sorted before the text, so equality still has to
    // be checked: "Errol" lands on "Error" and is refused here. The search returns the end when
    // the text sorts after every value, for example when it is longer than all of them.
    if (at != Predefined.end() && *at->first == text)
        return Lasting ? SharedString(at->first, nullptr) : *at;
    // Callers must test the first half of the pair. An empty second half does not mean a miss,
    // because a lasting vocabulary returns hits without an owner too.
    return SharedString(nullptr, nullptr);
}

StringVocabulary::Entry StringVocabulary::Share(const std::shared_ptr<const Title>& title) const {
    // The plain pointer is enough here because a lasting vocabulary never frees its titles, and
    // leaving the owner empty avoids touching a reference count shared by all threads.
    if (Lasting)
        return Entry(title.get(), nullptr);
    // The copied reference lets a holder outlive the vocabulary itself, not just the factory that
    // made it.
    return Entry(title.get(), title);
}

// Fixed names are not counted: interning "Name" leaves the result unchanged, while a first "Foo"
// raises it by one. The number may be out of date as soon as the lock is released.
size_t StringVocabulary::GetGrowingSize() {
    std::shared_lock<std::shared_mutex> reading(Lock);
    return Growing.size();
}

// ---- holders --------------------------------------------------------------------------------

VocabularyTraitHolder::VocabularyTraitHolder(StringVocabulary::Entry name, UnitPtr&& unit)
    : Name(name.first), NameOwner(std::move(name.second)) {
    // The unit is taken in the body and not in the initialiser list, so that it is still untouched
    // when the check fails. GetUnit dereferences Value without a test and relies on this check.
    if (!unit)
        Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Value = std::move(unit);
}

VocabularyPropertyHolder::VocabularyPropertyHolder(StringVocabulary::Entry name, UnitPtr&& unit)
    : Name(name.first), NameOwner(std::move(name.second)) {
    // The check comes before the move for the same reason as in the trait holder, and both GetUnit
    // overloads depend on it.
    if (!unit)
        Por::Detail::ThrowNullUnit(COMMON_LINE_TAG);
    Value = std::move(unit);
}

// Stores a private copy even when the new text is a predefined one; sharing is decided only when
// the unit is created.
void VocabularyStringValue::Set(const Common::String& value) {
    // The copy is complete before any member changes. The value may be the reference this object's
    // own Get returned, and if the allocation throws, the old text stays in place.
    auto text = std::make_shared<const Common::String>(value);
    Text = text.get();
    // Drops this unit's hold on the previous text, so a reference obtained from Get before the
    // call may no longer be valid.
    TextOwner = std::move(text);
}

// ---- factory --------------------------------------------------------------------------------

UnitPtr VocabularyUnitFactory::CreateString(const Common::String& value) {
    // The lookup runs for every String unit created, hit or miss, and takes no lock.
    StringVocabulary::SharedString shared = Vocabulary->FindPredefined(value);
    if (!shared.first)
        return InMemoryUnitFactory::Instance().CreateString(value);
    // Only the pointer and its owner go into the unit; the text itself is not copied.
    return std::make_unique<Object<VocabularyStringValue>>(std::move(shared));
}

// Interning happens while the arguments are evaluated, before the holder checks the unit. A null
// unit with a new name therefore raises the error but leaves the name in the growing table.
View::TraitPtr VocabularyUnitFactory::CreateTrait(const Title& name, UnitPtr&& unit) {
    return std::make_unique<VocabularyTraitHolder>(Vocabulary->Intern(name), std::move(unit));
}

// Traits and properties use the same tables, so a trait and a property called "Name" point at one
// title.
PropertyPtr VocabularyUnitFactory::CreateProperty(const Title& name, UnitPtr&& unit) {
    return std::make_unique<VocabularyPropertyHolder>(Vocabulary->Intern(name), std::move(unit));
}

namespace {

// One object that is both the factory interface and the factory it forwards to.
class FactoryWithHolder final : public TypedFactoryAdaptor<VocabularyUnitFactory> {
public:
    // The base class is constructed before Holder exists, so it is given null first and the real
    // address in the body. No Create call may come in between.
    explicit FactoryWithHolder(std::shared_ptr<StringVocabulary> vocabulary)
        : TypedFactoryAdaptor<VocabularyUnitFactory>(nullptr), Holder(std::move(vocabulary)) {
        // Factory now points into this same object, which must therefore stay at its address;
        // handing over the unique_ptr that owns it does not move it.
        this->Factory = &Holder;
    }

private:
    // Holds a shared reference to the vocabulary, so the vocabulary lives at least as long as this
    // factory.
    VocabularyUnitFactory Holder;
};

}  // namespace

// Each call starts a separate, non-lasting vocabulary, so the same name made through two such
// factories has two title addresses.
std::unique_ptr<UnitFactory> CreateVocabularyUnitFactory() {
    return CreateVocabularyUnitFactory(std::make_shared<StringVocabulary>());
}

// Factories given the same vocabulary share its names and texts. The pointer must not be null, as
// the Create methods dereference it without a test.
std::unique_ptr<UnitFactory> CreateVocabularyUnitFactory(
    std::shared_ptr<StringVocabulary> vocabulary) {
    return std::make_unique<FactoryWithHolder>(std::move(vocabulary));
}

}  // namespace Por::Construction

namespace Por::Detail {

// Made by the first caller, whenever that is: units and handles defined at namespace scope in
// other files may ask for it while static initialisation is still running. Function-local
// statics are destroyed in the reverse order of their construction, so the factory outlives
// every static object that asked for it during its own construction.
// Its vocabulary lasts: it is never deleted (and stays reachable through the pointer), so
// units still alive while statics are destroyed keep valid names.
void LoadDefaultUnitFactory(Construction::UnitFactory*& factory) {
    // Declared before the factory because the factory's initialiser uses it. The language runs
    // each of these initialisers once, even when several threads make the first call together.
    static Construction::StringVocabulary* const vocabulary =
        new Construction::StringVocabulary(true);
    // The empty deleter lets the factory hold an ordinary shared_ptr although nothing may delete
    // the vocabulary: when the factory is destroyed at exit, the last reference goes and the
    // vocabulary stays.
    static const std::unique_ptr<Construction::UnitFactory> instance =
        Construction::CreateVocabularyUnitFactory(
            std::shared_ptr<Construction::StringVocabulary>(vocabulary,
                                                            [](Construction::StringVocabulary*) {}));
    // The caller gets a borrowed pointer, the same on every call, and must not delete it.
    factory = instance.get();
}

}  // namespace Por::Detail
