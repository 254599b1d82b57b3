"""A small quorvel application: a guestbook page with a form and an AJAX
call, and the card gallery beside it.

    scripts/demo                 # then open http://127.0.0.1:8008/
                                 # and http://127.0.0.1:8008/gallery

The guestbook is a tree of cards: a box holding a pinned title with a
tooltip, two inputs, a button that calls an AJAX handler, a send button and
the list of entries. Submitting the form calls the page's ``on_submit``,
which adds an entry and redirects back to the page.
"""

import argparse
from html import escape

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.rapidsite import Web

from gallery import GalleryPage, fetch_button, html


class GuestbookPage(AsyncPage):
    on_preview_ajax = "/on_preview"

    def __init__(self):
        super().__init__()
        self.entries = SequenceCard(name="entries")
        title = TooltipCard(html("<h1>Sign the quorvel guestbook</h1>"), comment="Cards nest inside cards")
        self.fields = BoxCard(
            SequenceCard([
                PinnedpaneCard(title, offset_top=0),
                TupleCard("author", [str]),
                TupleCard("message", [str]),
                fetch_button("preview", "Preview", self.on_preview_ajax),
                SendtriggerCard("sign", title="Sign"),
                self.entries,
                html('<p><a href="/gallery">See the card gallery</a></p>'),
            ]),
            name="guestbook",
            sx={"padding": "16px"},
        )
        self.register_ajax(self.on_preview_ajax, self.on_preview)

    async def on_preview(self, author: str = "", message: str = "", **_):
        author = author.strip() or "anonymous"
        return f"{author} writes {len(message.split())} words ({len(message)} characters)."

    async def on_submit(self, values):
        message = "".join(values.get("message") or ()).strip()
        if message:
            author = "".join(values.get("author") or ()).strip() or "anonymous"
            self.entries.insert(0, html(f"<p><b>{escape(author)}</b>: {escape(message)}</p>"))
        return "/"


def build_web(live=True) -> Web:
    pages: dict[str, AsyncPage | str] = {"/": GuestbookPage(), "/guestbook": "/", "/gallery": GalleryPage(live=live)}
    return Web(pages, name="quorvel guestbook", use_socketio_support=live)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=str(__doc__).splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8008)
    args = parser.parse_args()
    build_web().run(host=args.host, port=args.port, debug=False)
