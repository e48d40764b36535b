#!/usr/bin/perl
# Writes a small City-shaped location database for the dashboard tests:
# a few public networks with a country name and coordinates, one network
# without a location and one without a country.
#
#   make_city_mmdb.pl OUTPUT
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUTPUT\n";

my %types = (
    country   => 'map',
    names     => 'map',
    en        => 'utf8_string',
    location  => 'map',
    latitude  => 'double',
    longitude => 'double',
);

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 4,
    record_size           => 24,
    database_type         => 'Kivozeb-Test-City',
    remove_reserved_networks => 0,
    languages             => ['en'],
    description           => { en => 'Test networks for the dashboard' },
    map_key_type_callback => sub { $types{ $_[0] } },
);

my @networks = (
    [ '8.8.8.0/24',      { country => { names => { en => 'United States' } }, location => { latitude => 37.751, longitude => -97.822 } } ],
    [ '93.184.216.0/24', { country => { names => { en => 'United States' } }, location => { latitude => 42.15, longitude => -70.8228 } } ],
    [ '1.1.1.0/24',      { country => { names => { en => 'Australia' } },     location => { latitude => -33.494, longitude => 143.2104 } } ],
    [ '203.0.113.0/24',  { country => { names => { en => "C\x{f4}te d'Ivoire" } }, location => { latitude => 7.54, longitude => -5.5471 } } ],
    [ '9.9.9.0/24',      { country => { names => { en => 'Switzerland' } } } ],
    [ '80.80.80.0/24',   { location => { latitude => 52.5, longitude => 13.4 } } ],
);
$tree->insert_network( $_->[0], $_->[1] ) for @networks;

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out: $!\n";
