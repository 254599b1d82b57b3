// SequenceCard: cards shown one after the other, as one group.
#include <qv/qv.hpp>

#include "listcards.hpp"

using namespace qv;

// This module supplies the fields, and listcards::define adds the behaviour shared with other list
// containers.
QV_MODULE(m) {
    m.doc() = "``SequenceCard``: cards shown one after the other.";
    object Card = cards::import_card({"List", "Optional"});
    auto seq = Class("SequenceCard", {Card})
                   .doc("The cards of the list ``fields`` shown one after the other, as one group styled by ``sx``.\n\n"
                        "Holds the list's operations: ``insert``, ``append``, ``extend`` and indexing.")
                   .field("fields", "List[Card]", new_list())
                   .field("name", "Optional[str]", None)
                   .field("sx", "Optional[dict]", new_dict());
    // define() reads the attributes fields and name, so the class must declare both. An empty
    // sequence renders with an empty "content" array.
    listcards::define(seq, "SequenceCard", "Sequence", {"name", "sx"});
    seq.dataclass();
}
