// OnboardingCard: a guided tour of the page. Each OnboardingStep points at an
// element and shows a text or a card in a tooltip beside it; the step writes
// its own mapping (the card in it as its card JSON object).
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

// Builds two Python classes, a step record and the card that holds a list of them. One call of the
// card's generate walks the steps in order and asks each for its to_dict, which in turn calls
// generate on a content that is a card, so the whole nested mapping is made afresh from the fields
// as they stand at that moment. The step class must be complete before its to_dict is replaced.
QV_MODULE(m) {
    m.doc() = "``OnboardingCard``: a guided tour of the page, and its steps.";
    // These are the typing names that the annotation strings below use, so keep the list in step
    // with them.
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional"});
    object Mixin = attr(import("dataclasses_json"), "DataClassJsonMixin"_s);
    nb::setattr(m, "DataClassJsonMixin"_s, Mixin);
    // Json is the name that the return annotation of to_dict, "Dict[str, Json]", refers to.
    nb::setattr(m, "Json"_s, attr(import("dataclasses_json.core"), "Json"_s));

    // The camelCase keys are spelled out by hand in the to_dict set below, so the plain
    // dataclass() is enough here. A field added to this record shows up in the mapping only once
    // it is added there too.
    object OnboardingStep =
        Class("OnboardingStep", {Mixin})
            .doc("One step of a tour: a tip at ``placement`` beside the element ``target`` (a CSS\n"
                 "selector, an id or a card name), holding a text or a card (``content``) under\n"
                 "``title``, with a progress count, a skip button and a \"Learn more\" link to ``href``\n"
                 "as asked; ``sxMap`` styles its parts.")
            .field("target", "str")
            .field("content", "Card | str")
            .field("href", "Optional[str]", None)
            .field("show_progress", "bool", True)
            .field("show_skip_button", "bool", True)
            .field("placement",
                   "Literal['top', 'top-start', 'top-end', 'bottom', 'bottom-start', 'bottom-end', 'left', "
                   "'left-start', 'left-end', 'right', 'right-start', 'right-end', 'auto', 'center']",
                   nb::str("auto"))
            .field("title", "Optional[str]", None)
            .field("sxMap",
                   "Dict[Literal['tooltip', 'options', 'buttonNext', 'buttonSkip', 'buttonClose', 'buttonBack'], "
                   "Dict[str, str]]",
                   new_dict())
            .dataclass();
    // Text content (a str subclass too) is sent as it is; anything else is a
    // card and is sent as its card JSON object.
    nb::setattr(OnboardingStep, "to_dict"_s,
                function(
                    "to_dict", "self, encode_json=False",
                    [](handle self, handle) {
                        // The mapping is new on each call, but its values are the step's own
                        // objects: changing the dict under "styles" would change the step's sxMap.
                        // The second argument, encode_json, is accepted and ignored.
                        nb::dict out;
                        out["target"_s] = attr<"target">(self);
                        object content = attr<"content">(self);
                        // "Press here" goes out as that same string, while a card is replaced by
                        // what its generate returns. None is no string either, so it takes the
                        // card branch and the call raises.
                        out["content"_s] = PyUnicode_Check(content.ptr()) ? content : call_method(content, "generate"_s);
                        out["showProgress"_s] = attr<"show_progress">(self);
                        out["showSkipButton"_s] = attr<"show_skip_button">(self);
                        out["placement"_s] = attr<"placement">(self);
                        out["title"_s] = attr<"title">(self);
                        out["styles"_s] = attr<"sxMap">(self);
                        nb::dict data;
                        // The address sits one level down, and the key is present even for a step
                        // without a link: {"data": {"href": None}}.
                        data["href"_s] = attr<"href">(self);
                        out["data"_s] = data;
                        return out;
                    },
                    {.qualname = "OnboardingStep.to_dict",
                     .doc = "The step as the frontend reads it: {\"target\", \"content\" (a text as it is, a card as\n"
                            "its card JSON object), \"showProgress\", \"showSkipButton\", \"placement\", \"title\",\n"
                            "\"styles\" (``sxMap``), \"data\": {\"href\"}}.",
                     .returns = "Dict[str, Json]"}));

    Class("OnboardingCard", {Card})
        .doc("A guided tour of the page through ``steps``: started on load when ``run_now`` is true;\n"
             "when ``continuous`` is true the user moves from step to step, else the tour pauses\n"
             "after each step until it is resumed.")
        .field("name", "str")
        .field("steps", "List[OnboardingStep]")
        .field("continuous", "bool", True)
        .field("run_now", "bool", True)
        .def("generate", "self",
             [](handle self) {
                 nb::dict out;
                 out["card"_s] = "OnboardingCard"_s;
                 nb::dict data;
                 data["name"_s] = attr<"name">(self);
                 nb::list steps;
                 // The method is looked up on each entry, so a subclass's to_dict is the one used.
                 // An empty list gives an empty "steps", and an exception from one step ends the
                 // whole call with no partial result.
                 for (handle step : attr<"steps">(self)) steps.append(call_method(step, "to_dict"_s));
                 data["steps"_s] = steps;
                 data["continuous"_s] = attr<"continuous">(self);
                 data["runNow"_s] = attr<"run_now">(self);
                 out["data"_s] = data;
                 return out;
             },
             {.doc = "The card JSON object: {\"card\": \"OnboardingCard\", \"data\": {\"name\", \"steps\" (each\n"
                     "step's ``to_dict()``), \"continuous\", \"runNow\"}}."})
        .dataclass();
}
