#!/usr/bin/env python3
"""The franchise map generator's check that no slug can be mistaken for another show's title by
the label test, which compares a short slug with whole words of a label only."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import make_franchises as mf  # noqa: E402


class Inside(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("k_on", "attack_on_titan", False),
            ("k_on", "kono_subarashii_sekai_ni_shukufuku_wo", False),
            ("k_on", "ragnarok_online", False),
            ("k_on", "K-On! Season 2", True),
            ("k_on", "kon", True),
            ("amagami", "maria_sama_ga_miteru", True),
            ("nichijou", "monster_musume_no_iru_nichijou", True),
            ("amagami_ss", "maria_sama_ga_miteru", False),
            ("", "anything", False),
        ]
        for part, whole, expected in cases:
            with self.subTest(part=part, whole=whole):
                self.assertEqual(mf.inside(part, whole), expected)


class Titles(unittest.TestCase):
    # A franchise is shown by its title, never by its slug, which may have been cut or lengthened.
    def test_titles(self):
        franchises = {"yumi": "maria_sama", "haruka": "amagami_ss", "yui": "k_on", "eren": "attack_on_titan",
                      "alice": "alice_in_wonderland", "saber": "fate", "gudako": "fate"}
        pairs = {"yumi": "maria-sama_ga_miteru", "haruka": "amagami", "yui": "k-on!", "eren": "shingeki_no_kyojin",
                 "alice": "alice_in_wonderland", "saber": "fate_(series)", "gudako": "fate/grand_order"}
        self.assertEqual(
            mf.titles_of(franchises, pairs),
            {"maria_sama": "Maria-sama ga Miteru", "amagami_ss": "Amagami SS", "k_on": "K-On!",
             "attack_on_titan": "Shingeki no Kyojin", "alice_in_wonderland": "Alice in Wonderland", "fate": "Fate"},
        )

    def test_title_of(self):
        cases = [
            ("maria-sama_ga_miteru", "Maria-sama ga Miteru"),
            ("kono_subarashii_sekai_ni_shukufuku_wo!", "Kono Subarashii Sekai ni Shukufuku wo!"),
            ("air_(visual_novel)", "Air"),
            ("honkai:_star_rail", "Honkai: Star Rail"),
            ("fate/grand_order", "Fate/Grand Order"),
            ("kantai_collection", "Kantai Collection"),
        ]
        for tag, title in cases:
            with self.subTest(tag=tag):
                self.assertEqual(mf.title_of(tag), title)


class Collisions(unittest.TestCase):
    PAIRS = {
        "yui": "k-on!",
        "eren": "shingeki_no_kyojin",
        "aqua": "kono_subarashii_sekai_ni_shukufuku_wo!",
        "haruka": "amagami",
        "yumi": "maria-sama_ga_miteru",
        "nano": "nichijou",
        "miia": "monster_musume_no_iru_nichijou",
    }

    def map_of(self, slugs):
        return {tag: slugs.get(c, mf.plain_slug(c)) for tag, c in self.PAIRS.items()}

    def test_plain_slugs_collide(self):
        found = {(a, b) for a, b, _ in mf.collisions(self.map_of({}), self.PAIRS)}
        self.assertEqual(
            found,
            {
                ("amagami", "maria_sama_ga_miteru"),
                ("maria_sama_ga_miteru", "amagami"),
                ("nichijou", "monster_musume_no_iru_nichijou"),
                ("monster_musume_no_iru_nichijou", "nichijou"),
            },
        )

    def test_a_title_is_checked_beside_the_slug(self):
        # The slug was cut, but users still write the long title, which holds "nichijou".
        slugs = {"monster_musume_no_iru_nichijou": "monster_musume"}
        found = mf.collisions(self.map_of(slugs), self.PAIRS)
        self.assertIn(("nichijou", "monster_musume", "monster_musume_no_iru_nichijou"), found)

    def test_the_shipped_table_resolves_them(self):
        self.assertEqual(mf.collisions(self.map_of(mf.SLUGS), self.PAIRS), [])


if __name__ == "__main__":
    unittest.main()
