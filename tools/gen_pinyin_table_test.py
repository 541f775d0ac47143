#!/usr/bin/env python3
"""Tests of the pinyin table generator: tone removal, the reading chosen, what is left
out, and the generated fragment's order."""
import bz2
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_pinyin_table as gen  # noqa: E402

SAMPLE = """# Unihan_Readings.txt sample
U+4E2D\tkCantonese\tzung1
U+4E2D\tkMandarin\tzhōng
U+5973\tkMandarin\tnǚ
U+7565\tkMandarin\tlüè
U+55EF\tkMandarin\tń
U+5463\tkMandarin\tḿ
U+6B38\tkMandarin\tê̄
U+66F4\tkMandarin\tgèng gēng
U+5C0F\tkMandarin\txiǎo
U+7801\tkMandarin\tmǎ
U+20000\tkMandarin\thē
U+8C48\tkMandarin\tqǐ
U+9999\tkHanyuPinyin\t10001.010:xiāng
"""


class PlainSyllable(unittest.TestCase):
    def test_tone_marks(self):
        cases = [("zhōng", "zhong"), ("nǚ", "nü"), ("lüè", "lüe"), ("ń", "n"), ("ň", "n"), ("ǹ", "n"),
                 ("ḿ", "m"), ("ê̄", "ê"), ("ế", "ê"), ("hng", "hng"), ("XIǍO", "xiao"), ("a1", None), ("", None)]
        for reading, want in cases:
            with self.subTest(reading=reading):
                self.assertEqual(gen.plain_syllable(reading), want)


class Readings(unittest.TestCase):
    def setUp(self):
        self.table = gen.read_readings(SAMPLE.splitlines(True))

    def test_first_reading_and_marks(self):
        self.assertEqual(self.table[0x4E2D], "zhong")
        self.assertEqual(self.table[0x5973], "nü")
        self.assertEqual(self.table[0x7565], "lüe")
        self.assertEqual(self.table[0x55EF], "n")
        self.assertEqual(self.table[0x5463], "m")
        self.assertEqual(self.table[0x6B38], "ê")
        self.assertEqual(self.table[0x66F4], "geng")  # the first of two readings
        self.assertEqual(self.table[0x20000], "he")  # an extension block

    def test_only_kmandarin_counts_and_ling_is_added(self):
        self.assertNotIn(0x9999, self.table)
        self.assertEqual(self.table[0x3007], "ling")

    def test_compatibility_ideographs_take_their_twins_reading(self):
        irg = ["U+F900\tkCompatibilityVariant\tU+8C48\n", "U+F901\tkCompatibilityVariant\tU+0001\n",
               "U+FA18\tkCompatibilityVariant\tU+4E2D\n", "U+F902\tkRSUnicode\t1.1\n"]
        self.table[0xFA18] = "li"  # a reading of its own is kept
        gen.add_compatibility_variants(self.table, irg)
        self.assertEqual(self.table[0xF900], "qi")
        self.assertNotIn(0xF901, self.table)  # its twin has no reading
        self.assertEqual(self.table[0xFA18], "li")

    def test_fragment_is_sorted_and_indexes_its_syllables(self):
        text = gen.render(self.table)
        syllables = re.findall(r'^    "([^"]+)",$', text, re.M)
        self.assertEqual(syllables, sorted(set(self.table.values())))
        rows = [(int(cp, 16), int(i)) for cp, i in re.findall(r"^    \{0x([0-9A-F]+), (\d+)\},$", text, re.M)]
        self.assertEqual([cp for cp, _ in rows], sorted(self.table))
        for cp, i in rows:
            self.assertEqual(syllables[i], self.table[cp])

    def test_reads_the_compressed_file(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "Unihan_Readings.txt.bz2")
            with bz2.open(src, "wt", encoding="utf-8") as f:
                f.write(SAMPLE)
            with gen.open_source(src) as f:
                self.assertEqual(gen.read_readings(f), self.table)


if __name__ == "__main__":
    unittest.main()
