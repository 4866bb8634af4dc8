# SPDX-License-Identifier: MIT
"""Sentences over the word list and their speech, synthesised with espeak-ng and
resampled to 16 kHz mono float samples with sox."""

import os
import random
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# Voices and variants used for training. The held-out evaluation (and the engine's
# end-to-end tests) speak with the variant "m6" and the speed 172, which never occur here.
TRAIN_VOICES = ["en-us", "en-gb", "en-gb-x-rp", "en-029", "en-gb-scotland", "en-gb-x-gbclan"]
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m7", "f1", "f2", "f3", "f4", "klatt", "klatt2",
                  "adam", "john", "paul", "david", "linda", "edward"]
TRAIN_SPEEDS = [130, 140, 150, 160, 165, 180, 190, 200]
TRAIN_PITCHES = [30, 40, 50, 60, 70]

HELD_OUT_VOICE = "en-us+m6"
HELD_OUT_SPEED = 172
HELD_OUT_PITCH = 50


def load_words():
    with open(os.path.join(HERE, "words.txt"), encoding="utf-8") as f:
        return [w.strip() for w in f if w.strip()]


def load_held_out():
    with open(os.path.join(HERE, "held_out.txt"), encoding="utf-8") as f:
        return [s.strip() for s in f if s.strip()]


# Slots for the phrase templates; every word is in the word list.
SLOTS = {
    "DAY": "monday tuesday wednesday thursday friday saturday sunday today tomorrow yesterday".split(),
    "MONTH": "january february march april may june july august september october november december".split(),
    "NUM": ("one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
            "sixteen seventeen eighteen nineteen twenty thirty forty fifty sixty seventy eighty ninety "
            "zero hundred").split(),
    "THING": ("book car code data door draft email file food house idea letter line list meeting message "
              "money note number office page paper phone plan power problem project question report room "
              "school story system table team test water window word work").split(),
    "COLOR": "black blue brown green red white yellow".split(),
    "ADJ": ("big little small large long short new old good great simple quick important different "
            "early clear cold full high ready").split(),
    "WHO": "i you we they he she".split(),
    "VERB": ("send check read write open close find change bring buy call keep leave move need play "
             "start stop take use want show give make help").split(),
    "TIME": "morning evening night week month year hour minute day".split(),
    "PERSON": "me him her us them my friend the team my family the group".split(),
}

TEMPLATES = [
    "please VERB the THING",
    "please VERB the THING to PERSON",
    "can you VERB the ADJ THING",
    "could you VERB my THING DAY",
    "the meeting is on DAY at NUM",
    "the THING is ready",
    "i need NUM ADJ THING",
    "send an email to PERSON DAY",
    "let me know when the THING is done",
    "WHO will VERB the THING next week",
    "we should VERB the THING before DAY",
    "the COLOR THING is on the table",
    "call me DAY in the TIME",
    "it is NUM NUM in the TIME",
    "the report is due on MONTH NUM",
    "what is the number of the THING",
    "i think the THING is too ADJ",
    "thank you for the ADJ THING",
    "where is the COLOR THING",
    "how many THING do you want",
    "sorry i did not see your message",
    "there is a problem with the THING",
    "start the test again after NUM minute",
    "yes i will VERB it DAY",
    "no we do not have any THING",
    "hello how are you this TIME",
    "check the code and write a short note",
    "turn left at the COLOR house",
    "my friend said the THING was ADJ",
    "the team has a meeting every DAY",
    "we are back home at NUM",
    "keep the window open during the day",
    "this is the best THING in the world",
    "just wait here until i call you",
    "read the ADJ story to the family",
    "people in the city often work late",
]


def phrase(rng):
    words = []
    for token in rng.choice(TEMPLATES).split():
        if token in SLOTS:
            words.extend(rng.choice(SLOTS[token]).split())
        else:
            words.append(token)
    return " ".join(words)


def random_sentence(rng, words):
    return " ".join(rng.choice(words) for _ in range(rng.randint(3, 10)))


def _mixed(rng, words, count, phrase_share, excluded):
    """count sentences, each from the templates with probability phrase_share, else a
    random word order; none of them in excluded."""
    out = []
    while len(out) < count:
        s = phrase(rng) if rng.random() < phrase_share else random_sentence(rng, words)
        if s not in excluded:
            out.append(s)
    return out


def random_sentences(count, seed, exclude=()):
    """count sentences, three in four random word orders and one in four from the templates."""
    return _mixed(random.Random(seed), load_words(), count, 0.25, set(exclude))


def sentences(count, seed, exclude=()):
    """count sentences, about half from phrase templates and half random word orders, then
    every word once in random company."""
    rng = random.Random(seed)
    words = load_words()
    out = _mixed(rng, words, count, 0.5, set(exclude))
    for w in words:
        out.append(" ".join([rng.choice(words), w, rng.choice(words)]))
    return out


def speak(text, voice, speed, pitch, gap=0):
    """16 kHz mono float32 samples of espeak-ng saying text."""
    espeak = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-g", str(gap),
                             "--stdout", text], check=True, capture_output=True)
    sox = subprocess.run(["sox", "-q", "-t", "wav", "-", "-r", "16000", "-c", "1", "-e", "float", "-b", "32",
                          "-t", "raw", "-"], input=espeak.stdout, check=True, capture_output=True)
    return np.frombuffer(sox.stdout, dtype=np.float32).copy()


def random_voice(rng):
    voice = rng.choice(TRAIN_VOICES)
    variant = rng.choice(TRAIN_VARIANTS)
    return (voice + "+" + variant) if variant else voice


def synthesise(texts, seed, workers=2):
    """[(text, samples)] with a random training voice, speed, pitch and word gap per sentence."""
    rng = random.Random(seed)
    jobs = [(t, random_voice(rng), rng.choice(TRAIN_SPEEDS), rng.choice(TRAIN_PITCHES),
             rng.choice([0, 0, 0, 1, 2])) for t in texts]
    with ThreadPoolExecutor(workers) as pool:
        audio = list(pool.map(lambda j: speak(*j), jobs))
    return [(j[0], a) for j, a in zip(jobs, audio)]


def synthesise_held_out(texts):
    return [(t, speak(t, HELD_OUT_VOICE, HELD_OUT_SPEED, HELD_OUT_PITCH)) for t in texts]
