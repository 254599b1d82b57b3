// CarouselCard: cards shown as the slides of a carousel.
#include <qv/qv.hpp>

#include "listcards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"List", "Optional"});
    auto carousel = Class("CarouselCard", {Card})
                        .field("fields", "List[Card]", new_list())
                        .field("arrows", "bool", True)  // kept for equality; never sent
                        .field("swipeable", "bool", True)
                        .field("draggable", "bool", True)
                        .field("show_dots", "bool", True)
                        .field("infinite", "bool", True)
                        .field("auto_play", "bool", True)
                        .field("name", "Optional[str]", None);
    listcards::define(carousel, "CarouselCard", "Carousel", [](handle self, nb::dict &data) {
        data["name"_s] = attr<"name">(self);
        data["swipeable"_s] = attr<"swipeable">(self);
        data["draggable"_s] = attr<"draggable">(self);
        data["autoPlay"_s] = attr<"auto_play">(self);
        data["showDots"_s] = attr<"show_dots">(self);
        data["infinite"_s] = attr<"infinite">(self);
    });
    carousel.dataclass();
}
