"""Common cards: navigation, events, embeds, inputs and outputs."""
