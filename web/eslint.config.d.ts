// Types of what the lint configuration exports for its own test.
export interface FeatureFolder {
  below: string[];
  offers: string[];
}
export declare const features: Record<string, FeatureFolder>;
export declare function layoutZones(table: Record<string, FeatureFolder>): object[];
declare const config: object[];
export default config;
