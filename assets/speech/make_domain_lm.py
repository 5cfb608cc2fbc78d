#!/usr/bin/env python3
"""Builds the scripture domain language model and its pronunciations.

Debian ships no LM toolkit, so this writes the ARPA file itself: a trigram
model with absolute discounting and back-off, trained on phrases a preacher
uses to announce a reading ("turn with me to first corinthians chapter
thirteen verses four through seven"). The recognizer mixes it with the stock
English model, so ordinary speech still has a model that knows it.

Outputs (next to this script unless --out is given):
  scripture.arpa   the domain trigram model
  scripture.dict   pronunciations of book names missing from the stock dictionary
  scripture.gram   a JSGF grammar of announcements, for the gated second pass
  scripture.books  the book words that open that second pass

Deterministic: a fixed seed, so regenerating gives the same files.
"""
import argparse
import math
import os
import random
from collections import defaultdict

BOOKS = [
    "genesis", "exodus", "leviticus", "numbers", "deuteronomy", "joshua", "judges", "ruth",
    "samuel*", "kings*", "chronicles*", "ezra", "nehemiah", "esther", "job", "psalms", "psalm",
    "proverbs", "ecclesiastes", "song of solomon", "song of songs", "isaiah", "jeremiah",
    "lamentations", "ezekiel", "daniel", "hosea", "joel", "amos", "obadiah", "jonah", "micah",
    "nahum", "habakkuk", "zephaniah", "haggai", "zechariah", "malachi", "matthew", "mark",
    "luke", "john", "acts", "romans", "corinthians*", "galatians", "ephesians", "philippians",
    "colossians", "thessalonians*", "timothy*", "titus", "philemon", "hebrews", "james",
    "peter*", "john**", "jude", "revelation", "revelations", "acts of the apostles",
]
NUMBERED = {"samuel": 2, "kings": 2, "chronicles": 2, "corinthians": 2, "thessalonians": 2,
            "timothy": 2, "peter": 2, "john": 3}
ORDINALS = [["first", "one"], ["second", "two"], ["third", "three"]]

CARRIERS = [
    "turn with me to", "open your bibles to", "open your bible to", "please open to",
    "please open your bibles to", "let's turn to", "turn to", "we read in", "in the book of",
    "reading from", "our text is", "look at", "go with me to", "let us read", "the scripture is",
    "we are in", "it says in", "as it is written in", "if you have your bibles turn to",
    "let us read from", "we read from", "read with me from",
    "please turn to", "let us go to", "we are reading from", "our reading is from",
    "our reading today is from", "our text is found in", "our text this morning is found in",
    "as it says in", "follow along as i read from",
]
# Said right before a book: "the book of ruth", "the gospel of john".
LEADS = ["the book of", "the gospel of", "the gospel according to", "the letter to the", "the"]
ORDINAL_WORDS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth",
                 "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth",
                 "seventeenth", "eighteenth", "nineteenth", "twentieth"]
SINGLE_CHAPTER = ["obadiah", "philemon", "jude", "second john", "third john"]

# Pronunciations (CMU phone set) of words the stock dictionary lacks.
EXTRA_PRONUNCIATIONS = {
    "thessalonians": ["TH EH S AH L OW N IY AH N Z"],
    "deuteronomy": ["D UW T ER AA N AH M IY", "D Y UW T ER AA N AH M IY"],
    "ecclesiastes": ["IH K L IY Z IY AE S T IY Z"],
    "lamentations": ["L AE M AH N T EY SH AH N Z"],
    "habakkuk": ["HH AE B AH K AH K", "HH AH B AE K AH K"],
    "zephaniah": ["Z EH F AH N AY AH"],
    "haggai": ["HH AE G AY", "HH AE G IY AY"],
    "zechariah": ["Z EH K ER AY AH"],
    "malachi": ["M AE L AH K AY"],
    "galatians": ["G AH L EY SH AH N Z"],
    "ephesians": ["IH F IY ZH AH N Z", "IH F IY Z IY AH N Z"],
    "philippians": ["F IH L IH P IY AH N Z"],
    "colossians": ["K AH L AA SH AH N Z"],
}

UNITS = ["", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
         "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
         "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]


def say(n, rng):
    if n < 20:
        return UNITS[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + UNITS[n % 10])
    rest = n - 100
    if rng.random() < 0.5:
        return "one hundred" + ("" if rest == 0 else (" and " if rng.random() < 0.3 else " ") + say(rest, rng))
    return "one " + (say(rest, rng) if rest >= 10 else "oh " + UNITS[rest]) if rest else "one hundred"


def book_forms():
    forms = []
    for b in BOOKS:
        stars = b.count("*")
        name = b.rstrip("*")
        if stars == 0:
            forms.append(name)
        elif stars == 1:
            for i in range(NUMBERED[name] if name != "john" else 3):
                for o in ORDINALS[i]:
                    forms.append(o + " " + name)
                # "the second letter to the corinthians", "first book of kings"
                o = ORDINALS[i][0]
                if name in ("samuel", "kings", "chronicles"):
                    forms.append(o + " book of " + name)
                elif name in ("corinthians", "thessalonians"):
                    forms.append(o + " letter to the " + name)
                else:
                    forms.append(o + " letter of " + name)
        else:
            for i in range(3):
                for o in ORDINALS[i]:
                    forms.append(o + " " + name)
    return sorted(set(forms))


def sentence(rng, books):
    words = []
    if rng.random() < 0.55:
        words.append(rng.choice(CARRIERS))
    book = rng.choice(books)
    if rng.random() < 0.05:
        # "the third chapter of john verse sixteen"
        words += ["the", rng.choice(ORDINAL_WORDS[:12]), "chapter", "of", book]
        if rng.random() < 0.6:
            words += ["verse", say(rng.randint(1, 30), rng)]
        return " ".join(words)
    if rng.random() < 0.15:
        words.append(rng.choice(LEADS[:4]))
    words.append(book)
    if book in SINGLE_CHAPTER and rng.random() < 0.6:
        # One chapter only: the verse alone.
        if rng.random() < 0.6:
            words.append("verse")
        words.append(say(rng.randint(1, 25), rng))
        return " ".join(words)
    maxch = 150 if book.startswith("psalm") else 50
    ch = rng.randint(1, maxch) if rng.random() < 0.8 else rng.randint(1, 12)
    if rng.random() < 0.4:
        words.append("chapter")
    words.append(say(ch, rng))
    if rng.random() < 0.15:
        return " ".join(words)  # a chapter alone
    v = rng.randint(1, 40) if rng.random() < 0.7 else rng.randint(1, 12)
    ranged = rng.random() < 0.35
    if rng.random() < 0.35:
        words.append("verses" if ranged else "verse")
    words.append(say(v, rng))
    if ranged:
        words.append(rng.choice(["through", "to", "and", "through"]))
        words.append(say(v + rng.randint(1, 8), rng))
    return " ".join(words)


def train(sentences, discount=0.7):
    counts = [defaultdict(int) for _ in range(3)]
    for s in sentences:
        toks = ["<s>"] + s.split() + ["</s>"]
        for i in range(len(toks)):
            for n in range(3):
                if i - n < 0:
                    continue
                gram = tuple(toks[i - n:i + 1])
                if n == 0 and gram == ("<s>",):
                    continue
                counts[n][gram] += 1
    vocab = sorted({w for (w,) in counts[0]} | {"<s>"})
    # Unigrams: discounted ML with the mass spread evenly (no unseen words).
    total = sum(counts[0].values())
    uni = {w: counts[0].get((w,), 0) / total for w in vocab}
    uni["<s>"] = 0.0
    probs = [dict(), dict(), dict()]
    probs[0] = {(w,): p for w, p in uni.items()}
    backoff = [dict(), dict()]
    for n in (1, 2):
        ctx_total = defaultdict(int)
        ctx_types = defaultdict(int)
        for gram, c in counts[n].items():
            ctx_total[gram[:-1]] += c
            ctx_types[gram[:-1]] += 1
        for gram, c in counts[n].items():
            probs[n][gram] = (c - discount) / ctx_total[gram[:-1]]

    def lower(gram):
        # Probability of the last word given a shorter context, with back-off.
        if len(gram) == 1:
            return probs[0].get(gram, 0.0)
        if gram in probs[len(gram) - 1]:
            return probs[len(gram) - 1][gram]
        return backoff[len(gram) - 2].get(gram[:-1], 1.0) * lower(gram[1:])

    for n in (1, 2):
        seen = defaultdict(list)
        for gram in probs[n]:
            seen[gram[:-1]].append(gram)
        for ctx, grams in seen.items():
            num = 1.0 - sum(probs[n][g] for g in grams)
            den = 1.0 - sum(lower(g[1:]) for g in grams)
            backoff[n - 1][ctx] = num / den if den > 1e-9 else 1.0
    return vocab, probs, backoff


def write_arpa(path, vocab, probs, backoff):
    def lg(p):
        return -99.0 if p <= 0 else math.log10(p)
    with open(path, "w") as f:
        f.write("\\data\\\n")
        for n in range(3):
            f.write("ngram %d=%d\n" % (n + 1, len(probs[n])))
        for n in range(3):
            f.write("\n\\%d-grams:\n" % (n + 1))
            for gram in sorted(probs[n]):
                line = "%.5f\t%s" % (lg(probs[n][gram]), " ".join(gram))
                if n < 2:
                    bo = backoff[n].get(gram)
                    if bo is not None:
                        line += "\t%.5f" % lg(bo)
                    elif n == 0:
                        line += "\t0.00000"
                f.write(line + "\n")
        f.write("\n\\end\\\n")


def hundreds_forms(n):
    """Every usual way of saying 100..176 (the longest chapter has 176
    verses): "one hundred nineteen", "one hundred and nineteen", "one
    nineteen", "one oh five"."""
    rest = n - 100
    if rest == 0:
        return ["one hundred"]
    tail = say(rest, None)
    forms = ["one hundred " + tail, "one hundred and " + tail]
    forms.append("one oh " + tail if rest < 10 else "one " + tail)
    return forms


def write_grammar(path, books):
    nums = {say(n, random.Random(n)) for n in range(1, 100)}
    for n in range(100, 177):
        nums.update(hundreds_forms(n))
    nums = sorted(nums)
    with open(path, "w") as f:
        f.write("#JSGF V1.0;\n\ngrammar scripture;\n\n")
        # A verse, a range or list, a whole chapter, a single-chapter book's
        # verse, or the chapter said first as an ordinal.
        f.write("public <reference> = [<carrier>] [<lead>] <book> ([chapter] <number>"
                " [[verse | verses] <number> [(through | to | and) <number>]]"
                " | (verse | verses) <number> [(through | to | and) <number>])"
                " | [<carrier>] the <ordinal> chapter of <book> [verse <number>];\n\n")
        f.write("<carrier> = " + " | ".join("(%s)" % c for c in CARRIERS) + ";\n\n")
        f.write("<lead> = " + " | ".join("(%s)" % c for c in LEADS) + ";\n\n")
        f.write("<ordinal> = " + " | ".join("(%s)" % c for c in ORDINAL_WORDS) + ";\n\n")
        f.write("<book> = " + " | ".join("(%s)" % b for b in books) + ";\n\n")
        f.write("<number> = " + " | ".join("(%s)" % n for n in nums) + ";\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--sentences", type=int, default=40000)
    args = ap.parse_args()
    rng = random.Random(20261215)
    books = book_forms()
    sentences = [sentence(rng, books) for _ in range(args.sentences)]
    # Every book form at least a few times, bare and with a carrier.
    for b in books:
        for _ in range(3):
            sentences.append("%s %s %s" % (b, say(rng.randint(1, 30), rng), say(rng.randint(1, 30), rng)))
    vocab, probs, backoff = train(sentences)
    write_arpa(os.path.join(args.out, "scripture.arpa"), vocab, probs, backoff)
    with open(os.path.join(args.out, "scripture.dict"), "w") as f:
        for word, prons in sorted(EXTRA_PRONUNCIATIONS.items()):
            for i, p in enumerate(prons):
                f.write("%s %s\n" % (word if i == 0 else "%s(%d)" % (word, i + 1), p))
    write_grammar(os.path.join(args.out, "scripture.gram"), books)
    # The words that name a book (the last word of each form): hearing one of
    # them followed by a number opens the grammar pass.
    with open(os.path.join(args.out, "scripture.books"), "w") as f:
        for w in sorted({b.split()[-1] for b in books}):
            f.write(w + "\n")


if __name__ == "__main__":
    main()
