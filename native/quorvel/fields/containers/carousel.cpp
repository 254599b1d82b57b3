// CarouselCard: cards shown as the slides of a carousel.
#include <qv/qv.hpp>

#include "listcards.hpp"

using namespace qv;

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
    const char *data_keys = "\"name\", \"swipeable\", \"draggable\", \"autoPlay\", \"showDots\", \"infinite\"";
    listcards::define(carousel, "CarouselCard", "Carousel", data_keys, [](handle self, nb::dict &data) {
        data["name"_s] = attr<"name">(self);
        data["swipeable"_s] = attr<"swipeable">(self);
        data["draggable"_s] = attr<"draggable">(self);
        data["autoPlay"_s] = attr<"auto_play">(self);
        data["showDots"_s] = attr<"show_dots">(self);
        data["infinite"_s] = attr<"infinite">(self);
    });
    carousel.dataclass();
}
