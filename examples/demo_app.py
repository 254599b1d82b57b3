"""A small quorvel application: a guestbook page with a form and an AJAX call.

    scripts/demo                 # then open http://127.0.0.1:8008/

The page is a tree of cards: a box holding a pinned title with a tooltip,
two input cards, a button that calls an AJAX handler, and the list of
entries. Submitting the form calls the page's ``on_submit``, which adds an
entry and redirects back to the page.
"""

import argparse
from dataclasses import dataclass, field
from typing import Optional

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card, InputCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.rapidsite import Web


@dataclass
class TextCard(Card):
    text: str
    name: Optional[str] = None


@dataclass
class ColumnCard(Card):
    items: list = field(default_factory=list)
    name: Optional[str] = None


@dataclass
class TextFieldCard(InputCard):
    """A form input; the frontend shows a card with an "inputType" as one."""

    name: str
    label: str = ""
    input_type: str = "text"

    def parse(self, data):
        return (data or "").strip()


@dataclass
class AjaxButtonCard(Card):
    """A button that sends the form's fields to the AJAX key ``ajax``."""

    ajax: str
    label: str = "Send"


class GuestbookPage(AsyncPage):
    on_preview_ajax = "/on_preview"

    def __init__(self):
        super().__init__()
        self.entries = ColumnCard(name="entries")
        title = TooltipCard(TextCard("Sign the quorvel guestbook"), comment="Cards nest inside cards")
        self.fields = BoxCard(
            ColumnCard([
                PinnedpaneCard(title, offset_top=0),
                TextFieldCard("author", label="Your name"),
                TextFieldCard("message", label="Message", input_type="textarea"),
                AjaxButtonCard(self.on_preview_ajax, label="Preview"),
                self.entries,
            ]),
            name="guestbook",
            sx={"padding": "16px"},
        )
        self.register_ajax(self.on_preview_ajax, self.on_preview)

    async def on_preview(self, author: str = "", message: str = "", **_):
        return {
            "author": author.strip() or "anonymous",
            "words": len(message.split()),
            "characters": len(message),
        }

    async def on_submit(self, values):
        message = values.get("message", "")
        if message:
            author = values.get("author") or "anonymous"
            self.entries.items.insert(0, TextCard(f"{author}: {message}"))
        return "/"


def build_web() -> Web:
    return Web({"/": GuestbookPage(), "/guestbook": "/"}, name="quorvel guestbook")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8008)
    args = parser.parse_args()
    build_web().run(host=args.host, port=args.port, debug=False)
