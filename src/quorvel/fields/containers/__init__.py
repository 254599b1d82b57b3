"""Container cards: cards that hold and arrange other cards."""
