// CarouselCard: cards shown as the slides of a carousel.
#include <qv/qv.hpp>

#include "listcards.hpp"

using namespace qv;

// Declares the slides and the display options of CarouselCard, then leaves the list behaviour and
// the rendering setup to listcards::define before the dataclass is made. The fields all have
// defaults, so a carousel can be created empty and filled later.
QV_MODULE(m) {
    m.doc() = "``CarouselCard``: cards shown as the slides of a carousel.";
    object Card = cards::import_card({"List", "Optional"});
    auto carousel = Class("CarouselCard", {Card})
                        .doc("The cards of the list ``fields`` shown as the slides of a carousel: ``swipeable``,\n"
                             "``draggable``, ``show_dots``, ``infinite`` and ``auto_play`` set how it moves\n"
                             "(``arrows`` is kept but not sent). Holds the list's operations: ``insert``, ``append``,\n"
                             "``extend`` and indexing.")
                        .field("fields", "List[Card]", new_list())
                        .field("arrows", "bool", True)  // kept for equality; never sent
                        .field("swipeable", "bool", True)
                        .field("draggable", "bool", True)
                        .field("show_dots", "bool", True)
                        .field("infinite", "bool", True)
                        .field("auto_play", "bool", True)
                        .field("name", "Optional[str]", None);
    // These names choose the options that are sent, so a new option field has to be added here as
    // well. As arrows is missing, setting it to False changes nothing for the frontend.
    listcards::define(carousel, "CarouselCard", "Carousel",
                      {"name", "swipeable", "draggable", "auto_play", "show_dots", "infinite"});
    carousel.dataclass();
}
