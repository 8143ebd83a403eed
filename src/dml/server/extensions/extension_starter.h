#pragma once
// The extension starter runs one extended read: it sends the parent request (the pattern
// without the clauses, the caller's options) back through the reference resolver, makes a child
// holder per accepted parent, then runs the holders' branches one child request at a time
// (parents in arrival order, each parent's branches in clause order), and after the last one
// delivers every non-empty composed parent to the caller's reader, in arrival order. For a
// subscription it then hands the holders to the extension subscription. Nothing is delivered
// when any request fails; the job fails with that request's error.
#include "dml/server/extensions/extension_subscription.h"

#include <memory>
#include <vector>

namespace Dml {

class ExtensionStarter {
public:
    // The office must outlive the started job.
    ExtensionStarter(Por::Construction::UnitFactory& factory, PostOffice& office,
                     ExtensionRequest request, ViewSpec parentSpec,
                     std::shared_ptr<ReportReader> reader,
                     std::shared_ptr<ExtensionSubscription> subscription);

    // Starts the parent request at once; the job describes itself "DML reference resolver job.".
    static std::shared_ptr<Async::Job> Start(const std::shared_ptr<ExtensionStarter>& starter,
                                             Async::ActionHandler& handler);

    // The parent request into the reader, through the parent filter.
    std::shared_ptr<Async::Job> RequestParents(ReportReader& reader, Async::ActionHandler& handler);
    // Copies the parent and makes its holder (raises 0x00FC000A for a parent without a key).
    std::shared_ptr<ChildHolder> AddParent(const Por::View::Unit& parent);

    const std::vector<std::shared_ptr<ChildHolder>>& GetHolders() const { return Holders; }
    ReportReader& GetReader() { return *Reader; }
    const std::shared_ptr<ExtensionSubscription>& GetSubscription() const {
        return Extended;
    }

private:
    Por::Construction::UnitFactory& Factory;
    PostOffice& Office;
    const ExtensionRequest Request;
    const ViewSpec ParentSpec;
    const std::shared_ptr<ReportReader> Reader;
    const std::shared_ptr<ExtensionSubscription> Extended;
    std::vector<std::shared_ptr<ChildHolder>> Holders;
};

}  // namespace Dml
