//! Encoding throughput of the reference tokenizer library on one thread, offsets
//! in characters (as the C++ encoder gives them), without special tokens.
//!
//! Usage: tokenize_reference INPUTS.jsonl SECONDS TOKENIZER.json...
//! INPUTS.jsonl holds one JSON string a line. Prints one JSON object a tokenizer:
//! {"tokenizer": file name, "bytes": input bytes, "tokens": tokens a pass,
//!  "seconds_per_pass": mean over the timed passes}.
use std::io::BufRead;
use std::time::{Duration, Instant};
use tokenizers::Tokenizer;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() < 4 {
        eprintln!("usage: {} INPUTS.jsonl SECONDS TOKENIZER.json...", args[0]);
        std::process::exit(2);
    }
    let file = std::fs::File::open(&args[1]).expect("open inputs");
    let inputs: Vec<String> = std::io::BufReader::new(file)
        .lines()
        .map(|l| serde_json::from_str(&l.expect("read inputs")).expect("a JSON string a line"))
        .collect();
    let bytes: usize = inputs.iter().map(|s| s.len()).sum();
    let budget = Duration::from_secs_f64(args[2].parse().expect("seconds"));
    for path in &args[3..] {
        let tok = Tokenizer::from_file(path).expect("load tokenizer");
        let pass = || {
            let mut tokens = 0usize;
            for text in &inputs {
                let enc = tok.encode_char_offsets(text.as_str(), false).expect("encode");
                tokens += enc.get_ids().len();
                std::hint::black_box(enc.get_offsets());
            }
            tokens
        };
        let tokens = pass(); // warm-up
        let start = Instant::now();
        let mut passes = 0u32;
        while passes < 2 || start.elapsed() < budget {
            std::hint::black_box(pass());
            passes += 1;
        }
        let mean = start.elapsed().as_secs_f64() / f64::from(passes);
        let name = std::path::Path::new(path).file_name().unwrap().to_string_lossy();
        println!(
            "{{\"tokenizer\": {:?}, \"bytes\": {}, \"tokens\": {}, \"seconds_per_pass\": {}}}",
            name, bytes, tokens, mean
        );
    }
}
